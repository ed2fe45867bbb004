// SPDX-License-Identifier: MIT
// cancel(): the one call made from another thread while a call is in flight. It ends the
// conversation by ending the helper: the call in flight wakes at the end of the helper's channels
// and throws, as every later call does. The helpers that a call in flight started for itself
// are ended with it.
#include <algorithm>
#include <stdexcept>

#include "followers.h"
#include "helper_impl.h"

namespace zfa {

void Helper::cancel() {
  if (!impl_->process.exists()) throw std::logic_error("no helper process to cancel");
  impl_->channel.mark_cancelled();
  impl_->followers.cancel_all();
  std::lock_guard<std::mutex> lock(impl_->ending);
  impl_->process.kill_and_reap();
}

namespace internal {

void Followers::add(Helper& h) {
  std::lock_guard<std::mutex> held(lock_);
  helpers_.push_back(&h);
  if (cancelled_) h.cancel();
}

void Followers::remove(Helper& h) {
  std::lock_guard<std::mutex> held(lock_);
  helpers_.erase(std::remove(helpers_.begin(), helpers_.end(), &h), helpers_.end());
}

// Under the lock: a follower is not destroyed while it is being cancelled.
void Followers::cancel_all() {
  std::lock_guard<std::mutex> held(lock_);
  cancelled_ = true;
  for (Helper* h : helpers_)
    h->cancel();
}

}  // namespace internal

}  // namespace zfa
