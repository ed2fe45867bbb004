// SPDX-License-Identifier: MIT
// What a reply to one request may legitimately be: its code, its shape and the most bytes it can
// bring. Every reply is checked against its request's shape, its header before anything is made
// room for and its counted field once the payload is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zfa/protocol.h"

namespace zfa::internal {

struct ReplyShape {
  enum class Kind {
    echo,     // the 8 header bytes alone
    plain,    // result and error
    block,    // result, error and `size` raw bytes
    counted,  // result, error and a counted field of at most `size` bytes
    exact,    // result, error and a counted field of exactly `size` bytes
    entry,    // plain (no listing open) or counted with a name of at most `size` bytes
    any,      // a raw read: any code, at most the longest reply any request brings
  };
  uint32_t code = 0;
  Kind kind = Kind::any;
  uint64_t size = 0;

  static ReplyShape echo() { return {REQ_ECHO, Kind::echo, 0}; }
  static ReplyShape plain(uint32_t code) { return {code, Kind::plain, 0}; }
  static ReplyShape block(uint32_t code, uint64_t n) { return {code, Kind::block, n}; }
  static ReplyShape stat(uint32_t code);
  static ReplyShape position(uint32_t code) { return {code, Kind::block, kPositionSize}; }
  static ReplyShape counted(uint32_t code, uint64_t most) { return {code, Kind::counted, most}; }
  static ReplyShape exact(uint32_t code, uint64_t n) { return {code, Kind::exact, n}; }
  static ReplyShape entry();
  static ReplyShape any() { return {0, Kind::any, 0}; }
  // The reply that a request may get, from its command's row in the protocol's table and the
  // fields that bound it: `head` is the request as sent, its header and fields (a data field's
  // bytes may be left out). A code that is no command gets `any`.
  static ReplyShape expected(std::string_view head);

  // The most bytes the reply can bring, its header included.
  size_t bound() const;
  // What is wrong with a reply that opens with this header, or nothing.
  std::optional<std::string> header_problem(const RequestHeader& header) const;
  // What is wrong with its counted field (`count` as the payload says), or nothing.
  std::optional<std::string> count_problem(const RequestHeader& header, uint32_t count) const;
  // Whether a reply with this header carries a counted field.
  bool has_count(const RequestHeader& header) const;
};

// "REQ_STAT", or "code 4711" for a code outside the protocol.
std::string command_name(uint32_t code);

}  // namespace zfa::internal
