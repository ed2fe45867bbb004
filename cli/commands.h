// SPDX-License-Identifier: MIT
// The rows of the commands that have a file of their own, each defined in the file named after
// it; main.cc lists them in the order help shows them.
#pragma once

#include "args.h"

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
extern const Command ls_command;
extern const Command mktemp_command;
extern const Command realpath_command;
extern const Command chown_command;
extern const Command touch_command;
extern const Command find_command;
extern const Command du_command;
extern const Command stat_command;
extern const Command raw_command;
extern const Command batch_command;
extern const Command ping_command;

}  // namespace zfa::cli
