// SPDX-License-Identifier: MIT
// The helper's own descriptors as names: /proc/PID/fd once PID is proven to be the helper.
#include <string>

#include "helper_impl.h"

namespace zfa {

// /proc/PID/fd/N is descriptor N of whatever process PID is. Only the pid of the process
// started here, named again by that process's own /proc/self, is known to be the helper: a
// program standing between answers with its child's pid, another pid namespace with its own
// numbers, and a name taken on trust would query another process's files. A helper never
// forks or execs, so what was proven once stays true for its conversation.
std::string Helper::query_name(int32_t fd) {
  if (!impl_->own_descriptors) {
    std::string proven = "/proc/self/fd";
    const pid_t started = pid();
    if (impl_->options && started > 0) {
      const DataReply self = readlink("/proc/self");
      if (self.result >= 0 && self.data == std::to_string(started))
        proven = "/proc/" + self.data + "/fd";
    }
    impl_->own_descriptors = std::move(proven);
  }
  return *impl_->own_descriptors + "/" + std::to_string(fd);
}

}  // namespace zfa
