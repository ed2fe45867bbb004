// Request encoding and reply frames.
#include <cstring>
#include <limits>
#include <stdexcept>

#include "zfa/client.h"

namespace zfa {

namespace {

template <class T>
void append(std::string& out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

constexpr size_t kMaxPayload = std::numeric_limits<uint32_t>::max();

}  // namespace

void Request::make_room(size_t more) const {
  // Refused before anything is appended: a length that does not fit its 32-bit field would be
  // cut on the wire, and the helper would read the rest as requests of its own.
  if (more > kMaxPayload - payload_.size()) {
    throw std::length_error("request of " + std::to_string(payload_.size()) + " + " +
                            std::to_string(more) + " bytes does not fit a frame");
  }
}

Request& Request::u16(uint16_t v) {
  make_room(sizeof v);
  append(payload_, v);
  return *this;
}

Request& Request::u32(uint32_t v) {
  make_room(sizeof v);
  append(payload_, v);
  return *this;
}

Request& Request::u64(uint64_t v) {
  make_room(sizeof v);
  append(payload_, v);
  return *this;
}

Request& Request::field(std::string_view bytes) {
  make_room(4 + bytes.size());
  append(payload_, static_cast<uint32_t>(bytes.size()));
  payload_.append(bytes);
  return *this;
}

Request& Request::raw(std::string_view bytes) {
  make_room(bytes.size());
  payload_.append(bytes);
  return *this;
}

Request& Request::force_length(uint32_t length) {
  forced_length_ = length;
  return *this;
}

std::string Request::bytes() const {
  std::string out;
  out.reserve(kHeaderSize + payload_.size());
  append(out, forced_length_.value_or(static_cast<uint32_t>(payload_.size())));
  append(out, code_);
  out += payload_;
  return out;
}

std::string Reply::bytes() const {
  std::string out;
  append(out, header.length);
  append(out, header.code);
  out += payload;
  return out;
}

}  // namespace zfa
