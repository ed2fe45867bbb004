// Request encoding and reply frames.
#include <cstring>

#include "zfa/client.h"

namespace zfa {

namespace {

template <class T>
void append(std::string& out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

}  // namespace

Request& Request::u16(uint16_t v) {
  append(payload_, v);
  return *this;
}

Request& Request::u32(uint32_t v) {
  append(payload_, v);
  return *this;
}

Request& Request::u64(uint64_t v) {
  append(payload_, v);
  return *this;
}

Request& Request::field(std::string_view bytes) {
  append(payload_, static_cast<uint32_t>(bytes.size()));
  payload_.append(bytes);
  return *this;
}

Request& Request::raw(std::string_view bytes) {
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
