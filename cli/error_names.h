// SPDX-License-Identifier: MIT
// The symbolic names of the platform's error numbers, for records that a program reads.
#pragma once

namespace zfa::cli {

// "EEXIST" for EEXIST; null for a number that is no error of the platform's that we know.
const char* error_name(int error);

}  // namespace zfa::cli
