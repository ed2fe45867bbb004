// SPDX-License-Identifier: MIT
// The trace hook: every frame that crosses the wire, as it crosses. The observer follows every
// frame as well, whether a hook is set or not.
#pragma once

#include <string_view>

#include "observer.h"
#include "zfa/client.h"

namespace zfa::internal {

class Trace {
 public:
  void set(TraceFn fn) { fn_ = std::move(fn); }
  // Whether frames are to be passed on: always, for the observer.
  bool on() const { return true; }
  // A request whose last field's data is sent from where it lies: traced as one frame.
  void request(std::string_view head, std::string_view data = {}) const;
  void reply(std::string_view frame) const;
  void reply(const Reply& reply) const;
  // A reply whose pieces were read into different places.
  void reply(std::string_view head, std::string_view data) const;

  Observer& observer() const { return observer_; }

 private:
  TraceFn fn_;
  // Follows the conversation from inside the channel's const view of the trace.
  mutable Observer observer_;
};

}  // namespace zfa::internal
