// zfa raw: hand-written frames for protocol work.
#pragma once

#include "zfa/client.h"

namespace zfa::cli {

extern const char kRawUsage[];
int run_raw(Helper& helper, int argc, char** argv);

}  // namespace zfa::cli
