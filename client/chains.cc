// SPDX-License-Identifier: MIT
// Chains of requests that go in one exchange, each after the replies its caller matched.
#include <string>

#include "decode.h"
#include "encode.h"
#include "exchange.h"
#include "helper_impl.h"

namespace zfa {

// Frames up to three requests before sending any, then lets pipeline draw them one by one in a
// single exchange. Each reply is sorted into the result by its command code, so the open's outcome
// never decides whether the status request goes out.
Helper::ChangeAndHold Helper::chmod_held_and_open(int32_t fd, uint16_t mode, std::string_view next,
                                                  int32_t flags) {
  std::vector<std::string> requests;
  if (fd >= 0) {
    // The helper resolves /proc/self, so fd is a number in its descriptor table, not the caller's;
    // a negative fd skips this request and leaves out.changed as constructed.
    requests.push_back(
        internal::encode<REQ_CHMOD>(mode, "/proc/self/fd/" + std::to_string(fd)).head.bytes());
  }
  requests.push_back(internal::encode<REQ_OPEN>(flags, uint16_t{0}, next).head.bytes());
  requests.push_back(internal::encode<REQ_FSTAT>().head.bytes());
  ChangeAndHold out;
  size_t sent = 0;
  internal::pipeline(
      impl_->channel, impl_->batch_scheduling, impl_->tolerate_pauses,
      [&]() -> std::optional<internal::Outgoing> {
        if (sent == requests.size()) return std::nullopt;
        // Worked out before the move below gives the request's bytes away.
        const internal::ReplyShape shape = internal::ReplyShape::expected(requests[sent]);
        return internal::Outgoing{std::move(requests[sent++]), {}, shape};
      },
      [&](const Reply& r) {
        switch (r.header.code) {
          case REQ_CHMOD:
            out.changed = internal::status_of(r);
            break;
          case REQ_OPEN:
            out.opened = internal::status_of(r);
            break;
          default:
            out.held = internal::stat_of(r);
        }
      });
  return out;
}

}  // namespace zfa
