// SPDX-License-Identifier: MIT
// The one option parser of every command, and the help it prints from a command's row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "args.h"

namespace zfa::cli {

// The option parser of every subcommand. Options may stand anywhere before "--"; "-" is an
// operand. Returns -1 when the command should run, 0 after printing --help, else the usage
// status after printing the usage error.
// With `stop_at_operand`, the first operand and everything after it are operands.
int parse_args(const Command& command, std::span<const std::string> words, Args& args,
               bool stop_at_operand = false);
void print_command_help(const Command& command);
void print_options(const Command& command);  // its options and --help, explained
// "left" then `text` from `column` on, wrapped at 80 columns.
void print_entry(const std::string& left, std::string_view text, size_t column);

}  // namespace zfa::cli
