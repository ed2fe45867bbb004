// SPDX-License-Identifier: MIT
// The one option parser of every command, and the help it prints from a command's row.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "args.h"
#include "zfa/client.h"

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

// The helper processes that a signal ending zfa (SIGINT, SIGTERM, SIGHUP, SIGPIPE) kills and
// reaps first. start_watched_helper() starts one and watches it; unwatch_helper() before it ends.
Helper start_watched_helper(const Options& options);
void watch_helper(pid_t pid);
void unwatch_helper(pid_t pid);

// A second helper, started as the session's was and switched to the same identity, and
// watched as the first one is. Throws as Helper::start does; empty after a diagnostic when the
// switch fails.
std::optional<Helper> second_helper(Session& session);

}  // namespace zfa::cli
