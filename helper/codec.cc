#include "codec.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "zfa/protocol.h"

bool sread_start = true;

namespace {

constexpr uint32_t kScratchSize = 1024;
constexpr size_t kStringStep = size_t{4} << 20;  // a string field grows by at most this per step
constexpr int kMaxPieces = 5;                    // header, result, error, then up to two blocks

// One readiness wait. A timeout or a failed wait ends the transfer; a signal restarts the wait
// with its full time.
bool wait_ready(int fd, short events, bool unbounded) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, unbounded ? -1 : zfa::kStepTimeoutMs);
    if (n == 1) return true;
    if (n == 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

// How one write step may be handed to the reply descriptor without ever waiting in the kernel:
// the 10-second limit on a reply step holds only if the wait happens in poll. Descriptor modes are
// shared with the parent, so they are never changed.
enum class Sink { unknown, nowait, bounded, unbounded };

int sink_fd = -1;
Sink sink_kind = Sink::unknown;

Sink classify(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Sink::unbounded;  // the write itself reports the failure
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
#ifdef RWF_NOWAIT
    return Sink::nowait;
#else
    return Sink::bounded;
#endif
  }
  if (S_ISCHR(st.st_mode)) return Sink::bounded;  // a terminal can stall like a pipe
  return Sink::unbounded;  // regular files and block devices never wait for a reader
}

Sink sink_for(int fd) {
  if (fd != sink_fd) {
    sink_fd = fd;
    sink_kind = classify(fd);
  }
  return sink_kind;
}

// Cuts a piece list down to at most `limit` bytes.
int clip(const iovec* v, int count, size_t limit, iovec* out) {
  int n = 0;
  for (int i = 0; i < count && limit > 0; ++i, ++n) {
    out[n] = v[i];
    out[n].iov_len = std::min(out[n].iov_len, limit);
    limit -= out[n].iov_len;
  }
  return n;
}

// One write step after poll reported room. Returns the bytes accepted (0 when the descriptor
// turned out to be full) or -1 on failure.
ssize_t write_step(int fd, const iovec* v, int count) {
  switch (sink_for(fd)) {
#ifdef RWF_NOWAIT
    case Sink::nowait: {
      // Takes exactly the free capacity of the pipe or socket.
      ssize_t k = pwritev2(fd, v, count, -1, RWF_NOWAIT);
      if (k >= 0) return k;
      if (errno == EAGAIN) return 0;
      if (errno != EOPNOTSUPP && errno != EINVAL) return -1;
      sink_kind = Sink::bounded;  // an older kernel: fall through to the portable bound
      [[fallthrough]];
    }
#endif
    case Sink::bounded: {
      // poll reports room for at least PIPE_BUF bytes on a pipe or socket.
      iovec clipped[kMaxPieces];
      int n = clip(v, count, PIPE_BUF, clipped);
      ssize_t k = writev(fd, clipped, n);
      if (k < 0 && errno == EAGAIN) return 0;
      return k;
    }
    default: {
      ssize_t k = writev(fd, v, count);
      if (k < 0 && errno == EAGAIN) return 0;
      return k;
    }
  }
}

// Writes the pieces in order, one gathered write per step, each step after its own wait.
bool swrite_pieces(int fd, iovec* v, int count) {
  for (;;) {
    while (count > 0 && v->iov_len == 0) {
      ++v;
      --count;
    }
    if (count == 0) return true;
    if (!wait_ready(fd, POLLOUT, false)) return false;
    ssize_t k = write_step(fd, v, count);
    if (k < 0) return false;
    for (size_t left = static_cast<size_t>(k); left > 0;) {
      size_t take = std::min(left, v->iov_len);
      v->iov_base = static_cast<char*>(v->iov_base) + take;
      v->iov_len -= take;
      left -= take;
      if (v->iov_len == 0) {
        ++v;
        --count;
      }
    }
  }
}

iovec piece(const void* p, size_t n) {
  return iovec{const_cast<void*>(p), n};
}

bool swrite_reply(int fd, int32_t code, int32_t result, int32_t error, uint32_t tail_length,
                  iovec* tail, int tail_count) {
  zfa::RequestHeader header{zfa::kStatusSize + tail_length, static_cast<uint32_t>(code)};
  iovec v[kMaxPieces] = {piece(&header, sizeof header), piece(&result, 4), piece(&error, 4)};
  std::copy(tail, tail + tail_count, v + 3);
  return swrite_pieces(fd, v, 3 + tail_count);
}

}  // namespace

bool sread(int fd, void* dst, uint64_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, sread_start)) return false;
    ssize_t k = read(fd, p, std::min<uint64_t>(n, SSIZE_MAX));
    if (k <= 0) return false;
    p += k;
    n -= static_cast<uint64_t>(k);
    sread_start = false;
  }
  return true;
}

bool swrite(int fd, const void* src, uint64_t n) {
  iovec v = piece(src, n);
  return swrite_pieces(fd, &v, 1);
}

bool sread_fixed(int fd, void* dst, uint32_t width, uint32_t& budget) {
  if (budget < width) return false;
  if (!sread(fd, dst, width)) return false;
  budget -= width;
  return true;
}

bool sread_string(int fd, std::string& s, uint32_t& budget) {
  if (budget < 4) return false;
  uint32_t k;
  if (!sread(fd, &k, 4)) return false;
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
    if (!sread(fd, s.data() + at, step)) return false;
  }
  budget -= k;
  return true;
}

bool sread_buf(int fd, void* buf, uint32_t& capacity, uint32_t& budget) {
  if (budget < 4) return false;
  uint32_t k;
  if (!sread(fd, &k, 4)) return false;
  budget -= 4;
  if (k > budget) return false;
  if (k <= capacity) {
    if (!sread(fd, buf, k)) return false;
    capacity = k;
    budget -= k;
    return true;
  }
  if (!sread(fd, buf, capacity)) return false;
  budget -= capacity;
  uint32_t excess = k - capacity;
  unsigned char scratch[kScratchSize];
  while (excess > kScratchSize) {
    if (!sread(fd, scratch, kScratchSize)) return false;
    excess -= kScratchSize;
    budget -= kScratchSize;
  }
  if (!sread(fd, scratch, excess)) return false;
  budget -= excess;
  return true;
}

bool swrite_result(int fd, int32_t code, int32_t result, int32_t error) {
  return swrite_reply(fd, code, result, error, 0, nullptr, 0);
}

bool swrite_result(int fd, int32_t code, int32_t result, int32_t error, const void* block,
                   int32_t n) {
  iovec tail[] = {piece(block, static_cast<uint32_t>(n))};
  return swrite_reply(fd, code, result, error, static_cast<uint32_t>(n), tail, 1);
}

bool swrite_result(int fd, int32_t code, int32_t result, int32_t error, const std::string& s) {
  uint32_t k = static_cast<uint32_t>(s.size());
  iovec tail[] = {piece(&k, 4), piece(s.data(), k)};
  return swrite_reply(fd, code, result, error, 4 + k, tail, 2);
}

bool swrite_result(int fd, int32_t code, int32_t result, int32_t error, const void* first,
                   int32_t first_len, const void* second, int32_t second_len) {
  uint32_t n1 = static_cast<uint32_t>(first_len);
  uint32_t n2 = static_cast<uint32_t>(second_len);
  iovec tail[] = {piece(first, n1), piece(second, n2)};
  return swrite_reply(fd, code, result, error, n1 + n2, tail, 2);
}
