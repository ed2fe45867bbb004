// SPDX-License-Identifier: MIT
// Data transfer on the current file, always through filebuf.
//
// A plain transfer is one platform call: a short read or write is answered as it is, and the
// parent asks again for the rest. Only the extension loops.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "handlers.h"

namespace {

// Larger sizes are cut to the buffer without an error. The compare is unsigned, so a size with
// its top bit set counts as large.
size_t clamp_size(uint64_t size) {
  return static_cast<size_t>(std::min<uint64_t>(size, kFilebufSize));
}

// Where a read puts its data in filebuf: placed as it will lie in the reply pipe's pages.
unsigned char* read_data(HelperState& s) {
  return s.filebuf.get() + kReadDataOffset;
}

// Counted reply with the bytes read into filebuf; none after a failure.
bool reply_data(HelperState& s, const RequestHeader& h, ssize_t n, int error) {
  uint32_t k = n > 0 ? static_cast<uint32_t>(n) : 0;
  return swrite_result(s.channel, h.code, static_cast<int32_t>(n), error, &k, 4, read_data(s),
                       static_cast<int32_t>(k));
}

}  // namespace

bool handle_read(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const uint64_t size = in.u64();
  if (!in.complete()) return false;
  errno = 0;
  ssize_t n = read(s.current_fd, read_data(s), clamp_size(size));
  return reply_data(s, h, n, errno);
}

bool handle_pread(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const uint64_t size = in.u64();
  const auto offset = static_cast<int64_t>(in.u64());
  if (!in.complete()) return false;
  errno = 0;
  ssize_t n = pread(s.current_fd, read_data(s), clamp_size(size), static_cast<off_t>(offset));
  return reply_data(s, h, n, errno);
}

// Data beyond filebuf is consumed from the request and dropped by sread_buf.
bool handle_write(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const uint32_t stored = in.buffer(s.filebuf.get(), kFilebufSize);
  if (!in.complete()) return false;
  errno = 0;
  ssize_t n = write(s.current_fd, s.filebuf.get(), stored);
  return swrite_result(s.channel, h.code, static_cast<int32_t>(n), errno);
}

bool handle_pwrite(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const auto offset = static_cast<int64_t>(in.u64());
  const uint32_t stored = in.buffer(s.filebuf.get(), kFilebufSize);
  if (!in.complete()) return false;
  errno = 0;
  ssize_t n = pwrite(s.current_fd, s.filebuf.get(), stored, static_cast<off_t>(offset));
  return swrite_result(s.channel, h.code, static_cast<int32_t>(n), errno);
}

// Grows the file with 0xFF bytes up to the requested size; never shortens it. The reply carries
// the error number in both result and error, and the end of file reached.
bool handle_extend(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const auto requested = static_cast<int64_t>(in.u64());
  if (!in.complete()) return false;
  errno = 0;
  int64_t end = lseek(s.current_fd, 0, SEEK_END);  // also puts the position at the end
  if (end >= 0 && end < requested) {
    std::memset(s.filebuf.get(), 0xFF, kFilebufSize);
    while (end < requested) {
      auto chunk = static_cast<size_t>(std::min<int64_t>(kFilebufSize, requested - end));
      if (write(s.current_fd, s.filebuf.get(), chunk) < 0) break;
      int64_t next = lseek(s.current_fd, 0, SEEK_END);
      // A device such as /dev/null takes every write and never grows: stop at the end reached
      // rather than write for ever. A failed position call stops here too.
      if (next <= end) break;
      end = next;
    }
  }
  int error = errno;
  return swrite_result(s.channel, h.code, error, error, &end, sizeof end);
}
