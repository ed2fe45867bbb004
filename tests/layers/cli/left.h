// SPDX-License-Identifier: MIT
// One half of a circle within a layer.
#pragma once
#include "right.h"
