// Shared pieces of the zfa command-line tool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zfa/client.h"

namespace zfa::cli {

// A subcommand gets the started helper (already under the identity of --as) and its own
// arguments, argv[0] being the subcommand's name. It returns the process exit status.
using CommandFn = int (*)(Helper& helper, int argc, char** argv);

struct Subcommand {
  const char* name;
  const char* usage;    // arguments after the name, for help
  const char* summary;  // one line
  CommandFn run;
};

// The subcommands of each group.
std::span<const Subcommand> path_commands();
std::span<const Subcommand> file_commands();

// Prints "zfa: <what> '<path>': <platform message>" for a failed reply and returns 1.
int report_failure(std::string_view what, std::string_view path, int error);

// Prints "zfa: <message>" and returns 2: wrong usage.
int usage_error(const std::string& message);

// Parses an octal mode such as 755 or 0644; false when it is not one.
bool parse_mode(const char* text, uint16_t& mode);

}  // namespace zfa::cli
