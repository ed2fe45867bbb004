// SPDX-License-Identifier: MIT
#pragma once

namespace zfa::cli {

// How many helpers a walk that only reads (find, du, ls -R) enters directories with: one per
// processor this process may run on, at most four; one where it may run on one processor only,
// where more helpers would only take turns with it.
unsigned walk_helpers();

}  // namespace zfa::cli
