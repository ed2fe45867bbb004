// SPDX-License-Identifier: MIT
// zfa chown: named so that a user who reaches for it learns why it is not there.
#include "args.h"
#include "commands.h"
#include "diagnostics.h"

namespace zfa::cli {
namespace {

int run_chown(Session&, const Command&, const Args&) {
  return complain("chown: the helper has no command that changes an owner");
}

}  // namespace

const Command chown_command = {
    .name = "chown",
    .usage = "...",
    .summary = "Not available: the helper has no command that changes an owner or a group.",
    .run = run_chown};

}  // namespace zfa::cli
