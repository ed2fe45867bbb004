// SPDX-License-Identifier: MIT
// Request encoding and reply frames.
#include <cstring>
#include <limits>
#include <stdexcept>

#include "zfa/client.h"

namespace zfa {

namespace {

// The header's length field is 32 bits wide, so a payload holds at most 4294967295 bytes.
constexpr size_t kMaxPayload = std::numeric_limits<uint32_t>::max();

// Writes the value in host byte order; the type of the argument alone decides how many bytes go on
// the wire.
template <class T>
void append(std::string& out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

}  // namespace

struct Request::Parts {
  uint32_t code;
  std::string payload;
  // When set, replaces the payload's size in the header that bytes() writes; encode() needs this
  // for data sent separately.
  std::optional<uint32_t> forced_length;

  // Refused before anything is appended: a length that does not fit its 32-bit field would be
  // cut on the wire, and the helper would read the rest as requests of its own.
  void make_room(size_t more) const {
    // Subtracting keeps the check from wrapping: each append passes through here first, so the
    // payload never exceeds the limit.
    if (more > kMaxPayload - payload.size()) {
      throw std::length_error("request of " + std::to_string(payload.size()) + " + " +
                              std::to_string(more) + " bytes does not fit a frame");
    }
  }
  template <class T>
  void add(T v) {
    make_room(sizeof v);
    append(payload, v);
  }
};

Request::Request(uint32_t code) : parts_(new Parts{code, {}, {}}) {}
Request::Request(const Request& other) : parts_(new Parts(*other.parts_)) {}
Request& Request::operator=(const Request& other) {
  if (this != &other) *parts_ = *other.parts_;
  return *this;
}
Request::Request(Request&& other) noexcept = default;
Request& Request::operator=(Request&& other) noexcept = default;
Request::~Request() = default;

Request& Request::u16(uint16_t v) {
  parts_->add(v);
  return *this;
}

Request& Request::u32(uint32_t v) {
  parts_->add(v);
  return *this;
}

Request& Request::u64(uint64_t v) {
  parts_->add(v);
  return *this;
}

Request& Request::field(std::string_view bytes) {
  // Count and bytes are checked together, so a refusal leaves no count without its bytes. "abc"
  // takes 7 bytes: the count 3, then the three letters.
  parts_->make_room(4 + bytes.size());
  append(parts_->payload, static_cast<uint32_t>(bytes.size()));
  parts_->payload.append(bytes);
  return *this;
}

Request& Request::raw(std::string_view bytes) {
  parts_->make_room(bytes.size());
  parts_->payload.append(bytes);
  return *this;
}

// Bypasses make_room and leaves the payload alone: with 12 bytes of fields and 100 of separate
// data, encode() passes 112.
Request& Request::force_length(uint32_t length) {
  parts_->forced_length = length;
  return *this;
}

uint32_t Request::code() const {
  return parts_->code;
}

std::string Request::bytes() const {
  std::string out;
  out.reserve(kHeaderSize + parts_->payload.size());
  append(out, parts_->forced_length.value_or(static_cast<uint32_t>(parts_->payload.size())));
  append(out, parts_->code);
  out += parts_->payload;
  return out;
}

std::string Reply::bytes() const {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  // The length is the header's own, not recomputed from the payload.
  append(out, header.length);
  append(out, header.code);
  out += payload;
  return out;
}

}  // namespace zfa
