// SPDX-License-Identifier: MIT
// A lower layer that includes a higher one.
#pragma once
#include "high.h"
