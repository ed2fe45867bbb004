// SPDX-License-Identifier: MIT
// The outcome of a platform call, taken on the line after the call: its return value and the
// error number it left. Multi-step work passes this value along instead of leaving errno as state
// between functions or filling out-parameters.
#pragma once

#include <cstdint>

struct Outcome {
  int32_t result = 0;
  int32_t error = 0;
};
