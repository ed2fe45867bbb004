// SPDX-License-Identifier: MIT
// The threads that enter directories ahead of a walk's visits, each on a helper of its own.
#include "walk_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "helper_impl.h"

namespace zfa::internal {

LookAhead::LookAhead(Starting starting, size_t threads, size_t window)
    : starting_(std::move(starting)), threads_wanted_(threads), window_(window) {}

LookAhead::~LookAhead() {
  std::vector<size_t> busy;
  {
    std::lock_guard<std::mutex> held(lock_);
    ending_ = true;
    for (size_t i = 0; i < busy_.size(); ++i)
      if (busy_[i]) busy.push_back(i);
  }
  work_.notify_all();
  // A thread in the middle of a directory (a large one, or one on a slow file system) is not
  // waited for: its helper is ended, and its exchange throws at once.
  for (size_t i : busy) {
    try {
      helpers_[i]->cancel();
    } catch (...) {
    }
  }
  for (std::thread& t : threads_)
    t.join();
  following_.clear();
  helpers_.clear();  // each closes its channels, and its helper ends
}

bool LookAhead::room() {
  std::lock_guard<std::mutex> held(lock_);
  const size_t takers = started_ ? live_ : threads_wanted_;
  // Two for each thread: one being entered, the next ready for when it is done.
  return takers > 0 && in_flight_ < 2 * takers && held_ < window_;
}

void LookAhead::hand_out(const std::shared_ptr<Ahead>& a) {
  if (!started_) start_threads();
  {
    std::lock_guard<std::mutex> held(lock_);
    a->state = Ahead::State::queued;
    queue_.push_back(a);
    ++in_flight_;
    ++held_;
  }
  work_.notify_one();
}

std::optional<Entered> LookAhead::take(Ahead& a, const std::function<void()>& meanwhile) {
  std::unique_lock<std::mutex> held(lock_);
  if (a.state == Ahead::State::queued) {
    // Wanted now: the next thread that is free takes it, and it stays handed out.
    a.wanted = true;
    const auto at = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const std::shared_ptr<Ahead>& q) { return q.get() == &a; });
    if (at != queue_.end()) std::rotate(queue_.begin(), at, at + 1);
  }
  while (a.state != Ahead::State::done) {
    if (a.state == Ahead::State::queued && live_ == 0) {  // nobody left to take it
      a.state = Ahead::State::withdrawn;
      --in_flight_;
      --held_;
      return std::nullopt;
    }
    const size_t seen = finished_seen_;
    results_.wait(held,
                  [&] { return a.state == Ahead::State::done || finished_ != seen || live_ == 0; });
    if (a.state == Ahead::State::done || live_ == 0) continue;
    // Others came in meanwhile: what they hold is handed out while this one is awaited.
    held.unlock();
    meanwhile();
    held.lock();
  }
  a.state = Ahead::State::withdrawn;  // taken: no longer among the results that came in
  --held_;
  if (a.failure) std::rethrow_exception(a.failure);
  return std::move(a.result);
}

std::vector<std::shared_ptr<Ahead>> LookAhead::unqueue() {
  std::vector<std::shared_ptr<Ahead>> out;
  std::lock_guard<std::mutex> held(lock_);
  std::deque<std::shared_ptr<Ahead>> kept;
  for (std::shared_ptr<Ahead>& a : queue_) {
    if (a->state != Ahead::State::queued) continue;
    if (a->wanted) {
      kept.push_back(std::move(a));
      continue;
    }
    a->state = Ahead::State::waiting;
    --in_flight_;
    --held_;
    out.push_back(std::move(a));
  }
  queue_ = std::move(kept);
  return out;
}

bool LookAhead::withdraw(Ahead& a) {
  std::lock_guard<std::mutex> held(lock_);
  const Ahead::State was = a.state;
  switch (was) {
    case Ahead::State::queued:
      --in_flight_;
      --held_;
      break;
    case Ahead::State::taken:  // its thread drops what it finds
    case Ahead::State::done:
      --held_;
      break;
    case Ahead::State::waiting:
    case Ahead::State::withdrawn:
      return false;
  }
  a.state = Ahead::State::withdrawn;
  return was == Ahead::State::done;
}

std::vector<std::shared_ptr<Ahead>> LookAhead::arrived() {
  std::vector<std::shared_ptr<Ahead>> out;
  if (!news()) return out;
  std::lock_guard<std::mutex> held(lock_);
  finished_seen_ = finished_;
  for (std::shared_ptr<Ahead>& a : arrived_)
    if (a->state == Ahead::State::done) out.push_back(std::move(a));
  arrived_.clear();
  return out;
}

// The helpers are started here, on the walk's thread, as its own helper was: with its signal
// mask, its before_exec and its scheduling. The threads block every signal, so that the caller's
// handling of signals stays its own thread's. What cannot be started is left out: the walk's
// thread enters what nobody takes.
void LookAhead::start_threads() {
  started_ = true;
  for (size_t i = 0; i < threads_wanted_; ++i) {
    try {
      helpers_.push_back(std::make_unique<Helper>(Helper::start(starting_.options)));
      following_.push_back(std::make_unique<Following>(*starting_.followers, *helpers_.back()));
    } catch (const std::system_error&) {
      break;
    }
  }
  busy_.assign(helpers_.size(), false);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (size_t i = 0; i < helpers_.size(); ++i) {
    {
      std::lock_guard<std::mutex> held(lock_);
      ++live_;
      busy_[i] = true;  // until the thread has switched its helper's identity
    }
    try {
      threads_.emplace_back([this, i] { run(i); });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> held(lock_);
      --live_;
      busy_[i] = false;
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LookAhead::run(size_t index) {
  std::unique_lock<std::mutex> held(lock_, std::defer_lock);
  try {
    Helper& helper = *helpers_[index];
    const bool switched = replay(helper, starting_.identity).ok();
    Entering entering(helper, starting_.conversation(helper), starting_.follow_entries,
                      starting_.names_only);
    held.lock();
    busy_[index] = false;
    while (switched) {
      work_.wait(held, [&] { return ending_ || !queue_.empty(); });
      if (ending_) break;
      std::shared_ptr<Ahead> a = std::move(queue_.front());
      queue_.pop_front();
      if (a->state != Ahead::State::queued) continue;  // taken back by the walk's thread
      a->state = Ahead::State::taken;
      busy_[index] = true;
      held.unlock();
      Entered found;
      std::exception_ptr failure;
      try {
        found = entering.enter(a->path, a->seen, starting_.follow_entries);
      } catch (...) {
        failure = std::current_exception();
      }
      held.lock();
      busy_[index] = false;
      --in_flight_;
      if (a->state == Ahead::State::taken) {
        a->result = std::move(found);
        a->failure = failure;
        a->state = Ahead::State::done;
        arrived_.push_back(std::move(a));
      }
      // Room for another, whether the result is wanted or not.
      finished_.fetch_add(1, std::memory_order_release);
      results_.notify_all();
      if (failure) break;  // the conversation is over
    }
  } catch (...) {
    // A helper that could not take the identity, or memory that ran out: this thread takes
    // nothing more.
  }
  if (!held.owns_lock()) held.lock();
  busy_[index] = false;
  --live_;
  results_.notify_all();
}

}  // namespace zfa::internal
