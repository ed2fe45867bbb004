// SPDX-License-Identifier: MIT
// The trace hook: every frame that crosses the wire, as it crosses. The observer follows every
// frame as well, whether a hook is set or not.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "observer.h"
#include "zfa/client.h"

namespace zfa::internal {

class Trace {
 public:
  void set(TraceFn fn) { fn_ = std::move(fn); }
  // Whether frames are to be passed on: always, for the observer.
  bool on() const { return true; }
  // Whether a hook takes whole frames: only then is a counted reply's data kept for the trace
  // (the observer needs its head alone).
  bool keeps_data() const { return static_cast<bool>(fn_); }
  // A request whose last field's data is sent from where it lies: traced as one frame.
  void request(std::string_view head, std::string_view data = {}) const;
  void reply(std::string_view frame) const;
  void reply(const Reply& reply) const;
  // A reply whose pieces were read into different places.
  void reply(std::string_view head, std::string_view data) const;

  Observer& observer() const { return observer_; }

  // The caller's code (the hook, the audit callback through the observer, a read_file sink) runs
  // in the middle of a call, while replies may be in flight. A call on the same Helper from
  // there is refused (see Turn): it would take another request's reply for its own. An exception
  // that escapes it, of any kind, is first passed to on_escape, which ends the conversation: the
  // exchange it cut short cannot be taken up again.
  template <class Fn>
  void run_caller_code(Fn&& fn) const;
  bool caller_code_running() const { return caller_code_depth_ > 0; }
  void set_on_escape(std::function<void(const std::string& what)> f) { on_escape_ = std::move(f); }

 private:
  TraceFn fn_;
  mutable int caller_code_depth_ = 0;
  std::function<void(const std::string& what)> on_escape_;
  // Follows the conversation from inside the channel's const view of the trace.
  mutable Observer observer_;
};

template <class Fn>
void Trace::run_caller_code(Fn&& fn) const {
  struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  };
  try {
    Depth inside(caller_code_depth_);
    fn();
  } catch (const std::exception& e) {
    if (on_escape_) on_escape_(std::string("interrupted by an exception: ") + e.what());
    throw;
  } catch (...) {
    if (on_escape_) on_escape_("interrupted by an exception");
    throw;
  }
}

}  // namespace zfa::internal
