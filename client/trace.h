// SPDX-License-Identifier: MIT
// The trace hook: every frame that crosses the wire, as it crosses.
#pragma once

#include <string_view>

#include "zfa/client.h"

namespace zfa::internal {

class Trace {
 public:
  void set(TraceFn fn) { fn_ = std::move(fn); }
  bool on() const { return static_cast<bool>(fn_); }
  // A request whose last field's data is sent from where it lies: traced as one frame.
  void request(std::string_view head, std::string_view data = {}) const;
  void reply(std::string_view frame) const;
  // A reply whose pieces were read into different places.
  void reply(std::string_view head, std::string_view data) const;

 private:
  TraceFn fn_;
};

}  // namespace zfa::internal
