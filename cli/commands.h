// SPDX-License-Identifier: MIT
// The rows of the commands that have a file of their own, each defined in the file named after
// it; main.cc lists them in the order help shows them.
#pragma once

#include "cli.h"

namespace zfa::cli {

extern const Command ln_command;
extern const Command readlink_command;
extern const Command chmod_command;
extern const Command mv_command;
extern const Command mkdir_command;
extern const Command rm_command;
extern const Command rmdir_command;
extern const Command cat_command;
extern const Command put_command;
extern const Command cp_command;
extern const Command truncate_command;

}  // namespace zfa::cli
