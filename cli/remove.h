// SPDX-License-Identifier: MIT
// The removal engine behind rm and rmdir.
#pragma once

#include <string>

#include "zfa/client.h"

namespace zfa::cli {

// The entries a directory lists, "." and ".." left out; -1 when it cannot be listed.
int count_entries(Helper& helper, const std::string& dir);

}  // namespace zfa::cli
