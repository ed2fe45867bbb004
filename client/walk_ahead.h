// SPDX-License-Identifier: MIT
// Directories of a tree walk entered ahead of their visits, by threads that each own a helper.
// The walk's thread decides what is entered ahead and in which order, and takes each result
// when the visits reach it; the threads only enter what they are handed.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "followers.h"
#include "observer.h"
#include "walk_enter.h"
#include "zfa/client.h"

namespace zfa::internal {

// A directory that may be entered ahead of its visit. What the walk's thread set before handing
// it out is read only from then on; `state` and `wanted` are changed under the lock; `result`
// and `failure` are the thread's that entered it until it is done, then the walk's thread's;
// the rest is the walk's thread's alone.
struct Ahead {
  enum class State {
    waiting,    // not handed out
    queued,     // handed out, no thread has taken it yet
    taken,      // a thread is entering it
    done,       // entered: `result`, or `failure` when the thread's conversation broke
    withdrawn,  // no longer wanted, or its result taken by the walk's thread
  };

  std::string path;
  struct stat seen {};
  size_t depth = 0;
  // The directory that lists this one while that is itself entered ahead and not yet visited;
  // null once it is a level of the walk.
  Ahead* parent = nullptr;

  State state = State::waiting;
  bool wanted = false;  // its visit has come: it is taken next, and never taken back
  Entered result;
  std::exception_ptr failure;

  bool handed = false;  // queued, taken or done, as far as the walk's thread knows
  // Set once the result came in and its own entries were looked at: those that may be entered
  // ahead in turn, by their index in result.children.
  bool chosen = false;
  std::vector<size_t> ahead;
};

// How the helpers that enter directories ahead are started: as the walk's own helper was, each
// switched by its thread to the identity that the walk's caller confirmed.
struct Starting {
  Options options;
  IdentityInForce identity;
  std::function<Conversation(Helper&)> conversation;
  bool follow_entries = false;
  Followers* followers = nullptr;  // the walk's caller's: its cancel() ends these helpers too
  bool names_only = false;         // WalkOptions::names_only
};

// The threads, their helpers, and what is handed out to them. All of it is ended (the helpers of
// threads that are entering a directory killed) when it is destroyed.
class LookAhead {
 public:
  LookAhead(Starting starting, size_t threads, size_t window);
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Whether another directory may be handed out now: few enough are being entered, and few
  // enough results are held.
  bool room();
  // Hands out a directory; the threads are started with the first one.
  void hand_out(const std::shared_ptr<Ahead>& a);
  // The result of a directory handed out, once a thread has it (waiting for it meanwhile, and
  // calling `meanwhile` when other results came in); empty when no thread is left to take it:
  // it is then withdrawn, for the caller to enter itself. Rethrows what broke the thread's
  // conversation.
  std::optional<Entered> take(Ahead& a, const std::function<void()>& meanwhile);
  // Takes back what no thread has taken yet, in the order it was handed out (back to waiting),
  // so that it can be handed out again behind what must come first.
  std::vector<std::shared_ptr<Ahead>> unqueue();
  // The directory is not wanted (the walk's thread withdraws what was found below it); true
  // when its result had come in, which is then the caller's to drop.
  bool withdraw(Ahead& a);
  // Whether a thread finished a directory since the last call of arrived() (without the lock).
  bool news() const { return finished_.load(std::memory_order_acquire) != finished_seen_; }
  // The directories entered since the last call, in the order they came in.
  std::vector<std::shared_ptr<Ahead>> arrived();

 private:
  void start_threads();
  void run(size_t index);

  Starting starting_;
  const size_t threads_wanted_;
  const size_t window_;

  std::mutex lock_;
  std::condition_variable work_;     // for the threads: something handed out, or the end
  std::condition_variable results_;  // for the walk's thread: a result came in
  std::deque<std::shared_ptr<Ahead>> queue_;
  std::vector<std::shared_ptr<Ahead>> arrived_;
  std::atomic<size_t> finished_{0};  // directories that the threads finished, ever
  size_t finished_seen_ = 0;         // the walk's thread's count of those it looked at
  size_t in_flight_ = 0;             // queued or taken
  size_t held_ = 0;                  // handed out and neither taken back nor withdrawn
  size_t live_ = 0;                  // threads that take what is handed out
  bool ending_ = false;

  // Each thread's helper (none where it could not be started), whether it is entering a
  // directory now, and the thread. Helpers are the walk's thread's to start and end; each
  // follows the walk's caller while it lives.
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<std::unique_ptr<Following>> following_;
  std::vector<bool> busy_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace zfa::internal
