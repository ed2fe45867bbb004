// SPDX-License-Identifier: MIT
// The table of commands that main.cc holds, for batch, which runs its lines through it.
#pragma once

#include <span>
#include <string_view>

#include "args.h"

namespace zfa::cli {

// Every command, in the order help lists them.
std::span<const Command> commands();
const Command* command_named(std::string_view name);

}  // namespace zfa::cli
