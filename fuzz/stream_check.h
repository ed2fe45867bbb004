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

// How the checker reads each command's reply.
enum class ReplyForm {
  echo,           // the 8 request header bytes, all zero
  plain,          // result and error
  status_record,  // and the platform's status record
  seek,           // and the 64-bit position, whose low bits are the result
  extend,         // and the 64-bit end of file, with the error number as the result
  read_data,      // and the bytes read, no more than asked for
  link_content,   // and a link's content
  mkstemp_name,   // and the template as mkstemp changed it
  entry,          // and an entry name with a listing open; plain, 0 and EBADF without one
};

// The checker's own description of a command (a code up to REQ_LAST), to compare with the
// protocol header's table: the request fields in wire order ('2', '4', '8' fixed widths, 'S' a
// string field, 'B' a data field), whether the helper tests the whole payload length before any
// field, and the reply.
struct CommandWire {
  std::string fields;
  bool whole_length = false;
  ReplyForm reply = ReplyForm::plain;
};
CommandWire describe_command(uint32_t code);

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
