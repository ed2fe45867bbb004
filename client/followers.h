// SPDX-License-Identifier: MIT
// The helpers that a call on a Helper started for itself (a walk's own and those entering
// ahead): while they work for it, a cancel() of that Helper cancels them too, so that the call
// ends at once and nothing goes on in its name.
#pragma once

#include <mutex>
#include <vector>

#include "zfa/client.h"

namespace zfa::internal {

class Followers {
 public:
  // `h` follows until remove(); one added after cancel_all() is cancelled at once.
  void add(Helper& h);
  // Returns once no cancel of `h` is under way: it may be destroyed then.
  void remove(Helper& h);
  // From any thread: cancels every follower, now and from now on.
  void cancel_all();

 private:
  std::mutex lock_;
  std::vector<Helper*> helpers_;
  bool cancelled_ = false;
};

// A helper that follows for as long as this lives.
class Following {
 public:
  Following(Followers& followers, Helper& h) : followers_(followers), h_(h) { followers_.add(h_); }
  ~Following() { followers_.remove(h_); }
  Following(const Following&) = delete;
  Following& operator=(const Following&) = delete;

 private:
  Followers& followers_;
  Helper& h_;
};

}  // namespace zfa::internal
