// SPDX-License-Identifier: MIT
// A file that the drawing leaves out.
#include "low.h"
