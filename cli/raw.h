// SPDX-License-Identifier: MIT
// zfa raw: hand-written frames for protocol work.
#pragma once

#include "cli.h"

namespace zfa::cli {

extern const char kRawUsage[];
extern const char kRawDetails[];
int run_raw(Session& session, const Command& command, const Args& args);

}  // namespace zfa::cli
