// SPDX-License-Identifier: MIT
// cancel(): the one call made from another thread while a call is in flight. It ends the
// conversation by ending the helper: the call in flight wakes at the end of the helper's channels
// and throws, as every later call does.
#include <stdexcept>

#include "helper_impl.h"

namespace zfa {

void Helper::cancel() {
  if (!impl_->process.exists()) throw std::logic_error("no helper process to cancel");
  impl_->channel.mark_cancelled();
  std::lock_guard<std::mutex> lock(impl_->ending);
  impl_->process.kill_and_reap();
}

}  // namespace zfa
