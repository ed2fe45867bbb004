// SPDX-License-Identifier: MIT
// The pipelined exchange under the library's pipelined calls, for the calls that build their
// own sequence of requests (the tree walk's steps).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "reply_shape.h"
#include "zfa/client.h"

namespace zfa::internal {

// One request of a pipelined exchange: `head` (the header and fixed fields), then `data` sent
// straight from the caller's memory; `shape` is what its reply may be.
struct Outgoing {
  std::string head;
  std::string_view data;
  ReplyShape shape;
  size_t cost() const { return head.size() + data.size() + shape.bound(); }
};

// The next request to send, or none for now: the exchange asks again after each reply taken, and
// ends once nothing is in flight and none is given.
using NextFn = std::function<std::optional<Outgoing>()>;
// Each reply, in the order of the requests.
using TakeFn = std::function<void(const Reply&)>;

// Runs one pipelined exchange (a bounded window of requests in flight, replies read while
// requests are written); an exception of any kind that leaves requests in flight finishes the
// conversation, so that their replies are never taken for another request's.
void pipeline(Channel& ch, bool batch_scheduling, bool tolerate_pauses, const NextFn& next,
              const TakeFn& take);

}  // namespace zfa::internal
