// SPDX-License-Identifier: MIT
// The other half.
#include "left.h"
