// SPDX-License-Identifier: MIT
// The fuzzer's oracle: an independent reading of a request stream, and the check of the replies
// and the exit status that the helper produced for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zfa::fuzz {

// One reply as the collector kept it: its header, and the first bytes of its payload (all of
// them unless the payload was larger than the collector keeps).
struct SeenReply {
  uint32_t length = 0;
  uint32_t code = 0;
  std::string kept;
};

// A string field larger than this is not fed to the helper (see plan_stream).
inline constexpr uint32_t kLargestFedString = 1u << 20;

// How far the helper may read the stream, and how it must end.
struct StreamPlan {
  size_t fed = 0;       // bytes of the input given to the helper
  size_t consumed = 0;  // bytes the helper must have read when it ends
  int status = 0;       // the exit status it must end with
  size_t requests = 0;  // complete, well-formed requests, each of which gets one reply
};

// Walks the framing of `input` as the protocol defines it. A request whose string field would
// announce more than kLargestFedString bytes ends the fed part just before that request: the
// helper holds a string field in memory at once, and under the sanitizer a failed allocation
// aborts instead of ending the helper softly (the fault tests cover that path in the real
// program).
StreamPlan plan_stream(const uint8_t* input, size_t size);

// Checks the replies against the first plan.requests requests of `input`. Returns an empty string
// when every reply has its command's shape and consistent values, else what is wrong.
std::string check_replies(const uint8_t* input, const StreamPlan& plan,
                          const std::vector<SeenReply>& replies);

}  // namespace zfa::fuzz
