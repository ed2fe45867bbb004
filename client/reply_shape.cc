// SPDX-License-Identifier: MIT
#include "reply_shape.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zfa::internal {

namespace {

// A counted payload with no data after its count. It is the lower limit in header_problem and what
// count_problem subtracts to find the data's length.
constexpr uint64_t kCountedMin = kStatusSize + kCountSize;
// A directory entry's name is as long as the platform's directory records allow: their length
// field bounds them. Some file systems give names longer than NAME_MAX.
constexpr uint64_t kLongestEntryName = std::numeric_limits<decltype(dirent::d_reclen)>::max();
// The longest reply of all: a read's 10 MiB.
constexpr uint64_t kLongestPayload = kCountedMin + kTransferLimit;

// 4096 as "4,096".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three: 10485760 has eight, so commas fall at i = 2 and i = 5, giving 10,485,760. Testing i >
    // 0 keeps 123 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string command_name(uint32_t code) {
  const CommandShape* shape = find_command_shape(code);
  return shape ? shape->name : "code " + std::to_string(code);
}

ReplyShape ReplyShape::expected(std::string_view head) {
  RequestHeader h{};
  // Without a whole header there is no code to look up, and the copy below would read past the end
  // of head.
  if (head.size() < kHeaderSize) return any();
  std::memcpy(&h, head.data(), sizeof h);
  const CommandShape* shape = find_command_shape(h.code);
  if (!shape) return any();
  const RequestFields fields = read_fields(*shape, head.substr(kHeaderSize));
  switch (shape->reply) {
    case ReplyKind::echo:
      return echo();
    case ReplyKind::plain:
      return plain(h.code);
    case ReplyKind::status:
      return stat(h.code);
    case ReplyKind::position:
      return position(h.code);
    case ReplyKind::read_data: {
      const FieldValue* size = fields.first(FieldKind::count);
      // An upper limit only, as a read may bring less than it asked for. A request for 20 MiB is
      // still held to kTransferLimit, and one without a count field may bring no data.
      return counted(h.code, std::min<uint64_t>(size ? size->number : 0, kTransferLimit));
    }
    case ReplyKind::link_content:
      // The request does not tell how long the answer will be, so the transfer limit is the only
      // bound.
      return counted(h.code, kTransferLimit);
    case ReplyKind::same_length: {
      const FieldValue* path = fields.first(FieldKind::path);
      return exact(h.code, path ? path->count : 0);
    }
    case ReplyKind::entry:
      return entry();
  }
  return any();
}

ReplyShape ReplyShape::stat(uint32_t code) {
  // The struct travels as raw bytes, so a helper whose struct stat differs in size from this
  // build's is refused by header_problem.
  return block(code, sizeof(struct stat));
}

ReplyShape ReplyShape::entry() {
  return {REQ_READDIR, Kind::entry, kLongestEntryName};
}

// Equals kHeaderSize plus the highest length that header_problem accepts for the same kind; a
// change to one needs the same change in the other.
size_t ReplyShape::bound() const {
  switch (kind) {
    case Kind::echo:
      return kHeaderSize;
    case Kind::plain:
      return kHeaderSize + kStatusSize;
    case Kind::block:
      return kHeaderSize + kStatusSize + size;
    case Kind::counted:
    case Kind::exact:
    case Kind::entry:
      return kHeaderSize + kCountedMin + size;
    case Kind::any:
      break;
  }
  return kHeaderSize + kLongestPayload;
}

bool ReplyShape::has_count(const RequestHeader& header) const {
  switch (kind) {
    case Kind::counted:
    case Kind::exact:
      return true;
    case Kind::entry:
      // Tells the two forms of an entry reply apart by length alone, so the header must have
      // passed header_problem first.
      return header.length != kStatusSize;
    case Kind::echo:
    case Kind::plain:
    case Kind::block:
    case Kind::any:
      return false;
  }
  return false;
}

std::optional<std::string> ReplyShape::header_problem(const RequestHeader& header) const {
  const uint64_t n = header.length;
  // No request's code is known here, so the length alone is checked and the message names the code
  // that came.
  if (kind == Kind::any) {
    if (n <= kLongestPayload) return std::nullopt;
    return "reply with " + command_name(header.code) + " carries " + grouped(n) +
           " payload bytes; no reply carries more than " + grouped(kLongestPayload);
  }
  // The words are put together only for a reply that is wrong: a right one allocates nothing.
  auto reply_to = [this] { return "reply to " + command_name(code); };
  if (header.code != code) return reply_to() + " carries the code of " + command_name(header.code);
  uint64_t low = 0, high = 0;
  switch (kind) {
    case Kind::echo:
      break;
    case Kind::plain:
      low = high = kStatusSize;
      break;
    case Kind::block:
      low = high = kStatusSize + size;
      break;
    case Kind::exact:
      low = high = kCountedMin + size;
      break;
    case Kind::counted:
      low = kCountedMin;
      high = kCountedMin + size;
      break;
    case Kind::entry:
      // Accepted apart from the range below, so that lengths between a bare status and kCountedMin
      // are still refused.
      if (n == kStatusSize) return std::nullopt;
      low = kCountedMin;
      high = kCountedMin + size;
      break;
    case Kind::any:
      break;
  }
  if (n >= low && n <= high) return std::nullopt;
  const std::string expected = low == high ? grouped(low) : grouped(low) + " to " + grouped(high);
  return reply_to() + " carries " + grouped(n) + " payload bytes; expected " + expected;
}

std::optional<std::string> ReplyShape::count_problem(const RequestHeader& header,
                                                     uint32_t count) const {
  // Needs a header that header_problem accepted and has_count confirmed: a length below
  // kCountedMin would wrap around to a huge room. With 7 bytes after the count, a count of 5 is
  // refused, as is 9.
  const uint64_t room = header.length - kCountedMin;
  if (count == room) return std::nullopt;
  return "reply to " + command_name(code) + " counts " + grouped(count) + " bytes in a field of " +
         grouped(room);
}

}  // namespace zfa::internal
