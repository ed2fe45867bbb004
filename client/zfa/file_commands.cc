/*
 * Contributes no subcommands: callers get an empty span.
 */
#include "cli.h"

namespace zfa::cli {

std::span<const Subcommand> file_commands() {
  return {};
}

}  // namespace zfa::cli
