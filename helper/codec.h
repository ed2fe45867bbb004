// SPDX-License-Identifier: MIT
// Framing and field codec over the transport (transport.h): fields read against the payload
// budget, the count of what a request's fields took, and the reply writers.
#pragma once

#include <cstdint>
#include <string>

#include "state.h"

// Starts the count of a request's payload bytes, once its header has been read.
void begin_request(Channel& c, const RequestHeader& h);
// Whether the current request was read exactly: every field read, and as many payload bytes as
// its header announced. A reply is never written for one that was not, whatever its handler
// thought: the reply writers refuse to send its first byte, and the loop checks once more after
// the handler, so that a handler that forgets FieldReader::complete() still ends the helper.
bool request_read_exactly(const Channel& c);

// Exact transfers over the channel's request and reply descriptors, counted against the request
// being served.
bool sread(Channel& c, void* dst, uint64_t n);
bool swrite(Channel& c, const void* src, uint64_t n);

// A fixed-width field: read with sread, then its width is taken from the budget modulo 2^32.
// Stops early (returns false) when the budget cannot hold the field, so that a wrapped budget can
// never come back to 0 and pass as a well-formed request.
bool sread_fixed(Channel& c, void* dst, uint32_t width, uint32_t& budget);

bool sread_string(Channel& c, std::string& s, uint32_t& budget);
bool sread_buf(Channel& c, void* buf, uint32_t& capacity, uint32_t& budget);

// Reads one request's fields in order, straight from the descriptor, against its payload budget.
// The first field that cannot be read makes every later one a no-op that yields zero or empty
// (sticky failure), and complete() is the one place that tests the request as a whole: true when
// every field was read and the budget is exactly 0.
class FieldReader {
 public:
  FieldReader(Channel& channel, uint32_t budget) : channel_(channel), budget_(budget) {}

  uint16_t u16() { return fixed<uint16_t>(); }
  uint32_t u32() { return fixed<uint32_t>(); }
  uint64_t u64() { return fixed<uint64_t>(); }
  std::string string();
  // A data field into a buffer of `capacity` bytes; returns the bytes stored (the excess is
  // consumed and dropped).
  uint32_t buffer(void* buf, uint32_t capacity);
  bool complete() const {
#ifdef ZFA_TEST_FORGET_COMPLETE
    // Built so only for a test: every handler then acts as if it had left this test out, and
    // only the channel's own count stands between a malformed request and a reply.
    return true;
#else
    return ok_ && budget_ == 0;
#endif
  }

 private:
  template <class T>
  T fixed() {
    T v{};
    if (ok_) ok_ = sread_fixed(channel_, &v, sizeof v, budget_);
    return v;
  }

  Channel& channel_;
  uint32_t budget_;
  bool ok_ = true;
};

// The reply writers (swrite as well) send nothing and return false when the request was not read
// exactly (see request_read_exactly).
bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error);
bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error, const void* block,
                   int32_t n);
bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error, const std::string& s);
bool swrite_result(Channel& c, int32_t code, int32_t result, int32_t error, const void* first,
                   int32_t first_len, const void* second, int32_t second_len);
