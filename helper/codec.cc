// SPDX-License-Identifier: MIT
#include "codec.h"

#include <sys/uio.h>

#include <algorithm>

#include "transport.h"
#include "zfa/protocol.h"

namespace {

constexpr uint32_t kScratchSize = 1024;
constexpr size_t kStringStep = size_t{4} << 20;  // a string field grows by at most this per step

// No byte of a reply goes out for a request that was not read exactly.
bool swrite_pieces(Channel& c, iovec* v, int count) {
  return request_read_exactly(c) && write_pieces(c, v, count);
}

iovec piece(const void* p, size_t n) {
  return iovec{const_cast<void*>(p), n};
}

bool swrite_reply(Channel& c, int32_t code, int32_t result, int32_t error, uint32_t tail_length,
                  iovec* tail, int tail_count) {
  zfa::RequestHeader header{zfa::kStatusSize + tail_length, static_cast<uint32_t>(code)};
  iovec v[kMostPieces] = {piece(&header, sizeof header), piece(&result, 4), piece(&error, 4)};
  std::copy(tail, tail + tail_count, v + 3);
  return swrite_pieces(c, v, 3 + tail_count);
}

}  // namespace

bool sread(Channel& c, void* dst, uint64_t n) {
  if (!read_exact(c, dst, n)) return false;
  c.payload_read += n;
  return true;
}

bool swrite(Channel& c, const void* src, uint64_t n) {
  iovec v = piece(src, n);
  return swrite_pieces(c, &v, 1);
}

void begin_request(Channel& c, const RequestHeader& h) {
  c.payload_announced = h.length;
  c.payload_read = 0;
  c.field_failed = false;
}

bool request_read_exactly(const Channel& c) {
  return !c.field_failed && c.payload_read == c.payload_announced;
}

namespace {

bool read_fixed(Channel& c, void* dst, uint32_t width, uint32_t& budget) {
  if (budget < width) return false;
  if (!sread(c, dst, width)) return false;
  budget -= width;
  return true;
}

bool read_string(Channel& c, std::string& s, uint32_t& budget) {
  if (budget < 4) return false;
  uint32_t k;
  if (!sread(c, &k, 4)) return false;
  budget -= 4;
  if (k > budget) return false;
  // The string grows with the bytes that arrive, one step at a time, so that a count that its
  // bytes never follow costs no memory. Memory that cannot be had throws, and the loop ends the
  // helper without a reply.
  s.clear();
  while (s.size() < k) {
    const size_t at = s.size();
    const size_t step = std::min<size_t>(k - at, kStringStep);
    // Doubling keeps the copies linear in k; the last growth stops at k.
    if (at + step > s.capacity())
      s.reserve(std::min<size_t>(k, std::max(2 * s.capacity(), at + step)));
    s.resize(at + step);
    if (!sread(c, s.data() + at, step)) return false;
  }
  budget -= k;
  return true;
}

bool read_buf(Channel& c, void* buf, uint32_t& capacity, uint32_t& budget) {
  if (budget < 4) return false;
  uint32_t k;
  if (!sread(c, &k, 4)) return false;
  budget -= 4;
  if (k > budget) return false;
  if (k <= capacity) {
    if (!sread(c, buf, k)) return false;
    capacity = k;
    budget -= k;
    return true;
  }
  if (!sread(c, buf, capacity)) return false;
  budget -= capacity;
  uint32_t excess = k - capacity;
  unsigned char scratch[kScratchSize];
  while (excess > kScratchSize) {
    if (!sread(c, scratch, kScratchSize)) return false;
    excess -= kScratchSize;
    budget -= kScratchSize;
  }
  if (!sread(c, scratch, excess)) return false;
  budget -= excess;
  return true;
}

// A field that cannot be read marks the request, so that no reply goes out for it even when its
// bytes happen to add up to the announced length.
bool noted(Channel& c, bool ok) {
  if (!ok) c.field_failed = true;
  return ok;
}

}  // namespace

bool sread_fixed(Channel& c, void* dst, uint32_t width, uint32_t& budget) {
  return noted(c, read_fixed(c, dst, width, budget));
}

bool sread_string(Channel& c, std::string& s, uint32_t& budget) {
  return noted(c, read_string(c, s, budget));
}

bool sread_buf(Channel& c, void* buf, uint32_t& capacity, uint32_t& budget) {
  return noted(c, read_buf(c, buf, capacity, budget));
}

std::string FieldReader::string() {
  std::string s;
  if (ok_) ok_ = sread_string(channel_, s, budget_);
  return s;
}

uint32_t FieldReader::buffer(void* buf, uint32_t capacity) {
  if (ok_) ok_ = sread_buf(channel_, buf, capacity, budget_);
  return ok_ ? capacity : 0;
}

bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error) {
  return swrite_reply(c, code, result, error, 0, nullptr, 0);
}

bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error, const void* block,
                   int32_t n) {
  iovec tail[] = {piece(block, static_cast<uint32_t>(n))};
  return swrite_reply(c, code, result, error, static_cast<uint32_t>(n), tail, 1);
}

bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error, const std::string& s) {
  uint32_t k = static_cast<uint32_t>(s.size());
  iovec tail[] = {piece(&k, 4), piece(s.data(), k)};
  return swrite_reply(c, code, result, error, 4 + k, tail, 2);
}

bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error, const void* first,
                   int32_t first_len, const void* second, int32_t second_len) {
  uint32_t n1 = static_cast<uint32_t>(first_len);
  uint32_t n2 = static_cast<uint32_t>(second_len);
  iovec tail[] = {piece(first, n1), piece(second, n2)};
  return swrite_reply(c, code, result, error, n1 + n2, tail, 2);
}
