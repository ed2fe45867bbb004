// SPDX-License-Identifier: MIT
#include "walk_helpers.h"

#include <sched.h>

#include <algorithm>

namespace zfa::cli {

unsigned walk_helpers() {
  // At most four: each helper is a process, with a thread of this one, on a machine that the
  // walk shares. Eight gained a third more than four on fifteen processors (docs/performance.md).
  constexpr int kMostWalkHelpers = 4;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&allowed), 1, kMostWalkHelpers));
}

}  // namespace zfa::cli
