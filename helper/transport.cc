// SPDX-License-Identifier: MIT
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "zfa/protocol.h"

namespace {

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

bool refuses_nowait(int error) {
  // EPERM and ENOSYS come from a system-call filter or a kernel without the call.
  return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EPERM;
}

// A terminal's poll can report room for fewer bytes than a blocking write then waits for. A
// description of the helper's own, opened non-blocking, lets a write take what there is and leaves
// the mode of the parent's description alone.
int open_own_description(int fd) {
#ifdef __linux__
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#else
  (void)fd;
  return -1;
#endif
}

// Chooses how reply steps reach the reply descriptor without ever waiting in the kernel (the
// kinds are in state.h). Descriptor modes are shared with the parent, so they are never changed.
void classify_reply(Channel& c) {
  c.reply_kind = SinkKind::unbounded;
  c.reply_write_fd = c.reply_fd;
  struct stat st;
  if (fstat(c.reply_fd, &st) != 0) return;  // the write itself reports the failure
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
#ifdef RWF_NOWAIT
    c.reply_kind = SinkKind::nowait;
#else
    c.reply_kind = SinkKind::bounded;
#endif
  } else if (S_ISCHR(st.st_mode)) {
    const int own = open_own_description(c.reply_fd);
    c.reply_kind = own >= 0 ? SinkKind::own : SinkKind::one_byte;
    if (own >= 0) c.reply_write_fd = own;
  }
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

ssize_t write_clipped(int fd, const iovec* v, int count, size_t limit) {
  iovec clipped[kMostPieces];
  int n = clip(v, count, limit, clipped);
  return writev(fd, clipped, n);
}

// One write step. Returns the bytes accepted (0 when the descriptor turned out to be full) or -1
// on failure.
ssize_t write_step(Channel& c, const iovec* v, int count) {
  ssize_t k = -1;
  switch (c.reply_kind) {
#ifdef RWF_NOWAIT
    case SinkKind::nowait:
      k = pwritev2(c.reply_write_fd, v, count, -1, RWF_NOWAIT);
      if (k < 0 && refuses_nowait(errno)) {
        c.reply_kind = SinkKind::bounded;  // the flag is refused: the portable bound from now on
        k = write_clipped(c.reply_write_fd, v, count, PIPE_BUF);
      }
      break;
#endif
    case SinkKind::bounded:
      k = write_clipped(c.reply_write_fd, v, count, PIPE_BUF);
      break;
    case SinkKind::one_byte:
      k = write_clipped(c.reply_write_fd, v, count, 1);
      break;
    default:  // own (non-blocking) and unbounded
      k = writev(c.reply_write_fd, v, count);
      break;
  }
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return k;
}

// The steps that take only the room there is, and so may go before the wait.
bool tries_first(const Channel& c) {
  return c.reply_kind == SinkKind::nowait || c.reply_kind == SinkKind::own;
}

}  // namespace

bool write_pieces(Channel& c, iovec* v, int count) {
  if (c.reply_kind == SinkKind::unknown) classify_reply(c);
  for (;;) {
    while (count > 0 && v->iov_len == 0) {
      ++v;
      --count;
    }
    if (count == 0) return true;
    // A step that cannot wait in the kernel is tried at once; poll only when it finds no room.
    ssize_t k = tries_first(c) ? write_step(c, v, count) : 0;
    if (k == 0) {
      if (!wait_ready(c.reply_write_fd, POLLOUT, false)) return false;
      k = write_step(c, v, count);
    }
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

namespace {

constexpr ssize_t kWouldWait = -2;

bool pipe_or_socket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// One read step that never waits: the bytes there are (0 at the end of the channel), -1 on a
// failure, kWouldWait when the step has to wait in poll and then read as usual. A pipe or a
// socket is tried with a per-call flag that leaves the descriptor's mode alone.
ssize_t read_now(Channel& c, void* dst, size_t n) {
#ifdef RWF_NOWAIT
  if (!c.request_looked_at) {
    c.request_nowait = pipe_or_socket(c.request_fd);
    c.request_looked_at = true;
  }
  if (!c.request_nowait) return kWouldWait;
  iovec v{dst, n};
  ssize_t k = preadv2(c.request_fd, &v, 1, -1, RWF_NOWAIT);
  if (k >= 0) return k;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldWait;
  if (!refuses_nowait(errno)) return -1;
  c.request_nowait = false;  // the flag is refused: poll and read from now on
  return kWouldWait;
#else
  (void)c, (void)dst, (void)n;
  return kWouldWait;
#endif
}

// The wait for a request's first byte has no limit, so a read on a descriptor in blocking mode
// may do that wait itself, in one call instead of a try, a poll and a read. A descriptor in
// non-blocking mode answers EAGAIN and waits in poll; an interrupted wait is restarted.
ssize_t read_first_byte(int fd, void* dst, size_t n) {
  for (;;) {
    ssize_t k = read(fd, dst, n);
    if (k >= 0) return k;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldWait;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool read_exact(Channel& c, void* dst, uint64_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const size_t want = std::min<uint64_t>(n, SSIZE_MAX);
    ssize_t k = c.sread_start ? read_first_byte(c.request_fd, p, want) : read_now(c, p, want);
    if (k == kWouldWait) {
      if (!wait_ready(c.request_fd, POLLIN, c.sread_start)) return false;
      k = read(c.request_fd, p, want);
    }
    if (k <= 0) return false;
    p += k;
    n -= static_cast<uint64_t>(k);
    c.sread_start = false;
  }
  return true;
}

void prepare_channel(Channel& c) {
  if (c.reply_kind == SinkKind::unknown) classify_reply(c);
}
