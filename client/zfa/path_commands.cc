/*
 * Returns an empty span, so no subcommand comes from here.
 */
#include "cli.h"

namespace zfa::cli {

std::span<const Subcommand> path_commands() {
  return {};
}

}  // namespace zfa::cli
