// SPDX-License-Identifier: MIT
#include "channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zfa::internal {

namespace {

// How much of a large reply's data is made room for and read at a time: small enough that the
// room is still in the cache when the data arrives.
constexpr size_t kSliceBytes = 256 * 1024;
// Reads of at least this much go straight to their destination; smaller ones through the inbox,
// which lets one read take a whole reply (or several).
constexpr size_t kDirectRead = 65536;

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Gives a pipe the largest capacity allowed, so that a 10 MiB transfer crosses it in a few steps
// instead of one wake-up per 64 KiB. Refused (by the per-user pipe quota, say), it keeps its size.
void widen_pipe(int fd) {
#ifdef F_SETPIPE_SZ
  static const int capacity = [] {
    int size = 1 << 20;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      if (std::fscanf(f, "%d", &size) != 1) size = 1 << 20;
      std::fclose(f);
    }
    return size;
  }();
  (void)fcntl(fd, F_SETPIPE_SZ, capacity);
#else
  (void)fd;
#endif
}

// write() that reports a closed pipe as EPIPE instead of killing the caller with SIGPIPE: the
// signal is blocked for this thread during the call and a pending one is taken back. Done for
// every write, whatever SIGPIPE's disposition: the parent may change it at any time (a daemon
// that ignores it at start and restores the default later), and a signal blocked while it is
// ignored is kept pending, so it is taken back all the same.
ssize_t write_quietly(int fd, const char* p, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t k = ::write(fd, p, n);
  int saved = errno;
  if (k < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return k;
}

// Waits until fd is ready; false when the deadline passed, or poll failed (errno says).
bool wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, deadline.poll_timeout());
    if (n > 0) return true;
    if (n == 0) {
      errno = 0;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

std::string errno_text(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

}  // namespace

Deadline Deadline::after(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return {};
  return {Clock::now() + *timeout};
}

int Deadline::poll_timeout() const {
  if (!at) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now());
  // Rounded up, so that a wait never ends just before the deadline and spins.
  if (left.count() < 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
}

Channel::Channel(OwnedFd request, OwnedFd reply, const Trace& trace, bool reply_pipe_blocks)
    : request_(std::move(request)), reply_(std::move(reply)), trace_(trace) {
  if (!set_nonblocking(request_.get()) ||
      (!reply_pipe_blocks && reply_ && !set_nonblocking(reply_.get()))) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  if (reply_pipe_blocks && reply_) {
    widen_pipe(request_.get());
    widen_pipe(reply_.get());
    reply_pipe_blocks_ = true;
  }
}

Turn::Turn(Channel& channel) : channel_(channel) {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id nobody;
  if (channel_.user_.compare_exchange_strong(nobody, self, std::memory_order_acquire)) {
    outermost_ = true;
    return;
  }
  if (nobody == self) return;
  throw ChannelError(
      "the Helper is in use by another thread: its calls must not overlap (use it from one "
      "thread at a time); nothing was sent, and the call in progress goes on",
      std::nullopt);
}

Turn::~Turn() {
  if (outermost_) channel_.user_.store(std::thread::id(), std::memory_order_release);
}

const std::string& Channel::failure() const {
  static const std::string none;
  return failure_ ? *failure_ : none;
}

void Channel::check_usable() const {
  if (failure_) {
    throw ChannelError("the conversation ended at an earlier failure: " + *failure_,
                       failure_status_);
  }
}

void Channel::abandon(const std::string& what) noexcept {
  if (failure_) return;
  try {
    failure_ = what;
    // The helper may still be working on requests that nobody will read the replies of: it goes
    // now, and with it any reply that could be taken for another request's.
    if (on_failure_) failure_status_ = on_failure_();
  } catch (...) {
  }
  if (one_socket()) {
    if (request_) ::shutdown(request_.get(), SHUT_WR);
  } else {
    request_.reset();
  }
}

void Channel::fail(const std::string& what) {
  check_usable();
  abandon(what);
  throw ChannelError(what, failure_status_);
}

ssize_t Channel::write_some(const char* p, size_t n) {
  return one_socket() ? ::send(request_.get(), p, n, MSG_NOSIGNAL)
                      : write_quietly(request_.get(), p, n);
}

void Channel::write_all(std::string_view bytes, const Deadline& deadline) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // Writes first and waits only when the channel is full: a request that fits costs one call.
  while (left > 0) {
    ssize_t k = write_some(p, left);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait_ready(request_.get(), POLLOUT, deadline)) {
          fail(errno == 0 ? "the helper took no request bytes in time" : errno_text("poll"));
        }
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) fail("the helper closed its request channel");
      fail(errno_text("write"));
    }
    p += k;
    left -= static_cast<size_t>(k);
  }
}

void Channel::send(std::string_view head, std::string_view data, const Deadline& deadline) {
  check_usable();
  if (!request_) throw ChannelError("the request channel is closed", std::nullopt);
  if (trace_.on()) trace_.request(head, data);
  write_all(head, deadline);
  write_all(data, deadline);
}

void Channel::drop_consumed_inbox() {
  if (inbox_pos_ == inbox_.size()) {
    inbox_.clear();
    inbox_pos_ = 0;
  }
}

void Channel::read_exact(char* out, size_t n, const Deadline& deadline) {
  for (;;) {
    size_t take = std::min(inbox_.size() - inbox_pos_, n);
    std::memcpy(out, inbox_.data() + inbox_pos_, take);
    out += take;
    n -= take;
    inbox_pos_ += take;
    drop_consumed_inbox();
    if (n == 0) return;
    // A blocking reply pipe with no deadline is simply read: the read waits for the reply.
    if ((deadline.at || !reply_pipe_blocks_) && !wait_ready(reply_fd(), POLLIN, deadline)) {
      fail(errno == 0 ? "no reply in time" : errno_text("poll"));
    }
    const bool direct = n >= kDirectRead;
    ssize_t k;
    if (direct) {
      k = ::read(reply_fd(), out, n);
    } else {
      // Read into the stack and keep only what came: sizing the inbox first would clear 64 KiB
      // for every small reply.
      char chunk[kDirectRead];
      k = ::read(reply_fd(), chunk, sizeof chunk);
      if (k > 0) inbox_.assign(chunk, static_cast<size_t>(k));
    }
    if (k == 0) fail("the helper closed its reply channel");
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ECONNRESET) fail("the helper closed its reply channel");
      fail(errno_text("read"));
    }
    if (direct) {
      out += k;
      n -= static_cast<size_t>(k);
    }
  }
}

void Channel::check_header(const ReplyShape& shape, const RequestHeader& header) {
  if (auto problem = shape.header_problem(header)) fail(*problem);
}

// The checks that need the payload in hand (a counted field inside it), then the trace.
void Channel::check_payload(const ReplyShape& shape, const Reply& r) {
  if (shape.has_count(r.header)) {
    uint32_t count;
    std::memcpy(&count, r.payload.data() + kStatusSize, sizeof count);
    if (auto problem = shape.count_problem(r.header, count)) fail(*problem);
  }
  if (trace_.on()) trace_.reply(r.bytes());
}

Reply Channel::read_reply(const ReplyShape& shape, const Deadline& deadline) {
  check_usable();
  Reply r;
  read_exact(reinterpret_cast<char*>(&r.header), sizeof r.header, deadline);
  check_header(shape, r.header);
  r.payload.resize(r.header.length);
  read_exact(r.payload.data(), r.payload.size(), deadline);
  check_payload(shape, r);
  return r;
}

Reply Channel::converse(std::string_view head, std::string_view data, const ReplyShape& shape) {
  const Deadline deadline = Deadline::after(timeout_);
  send(head, data, deadline);
  return read_reply(shape, deadline);
}

Status Channel::converse_counted(std::string_view head, const ReplyShape& shape,
                                 std::string& data) {
  const Deadline deadline = Deadline::after(timeout_);
  send(head, {}, deadline);
  return read_counted(shape, deadline, data);
}

Status Channel::read_counted(const ReplyShape& shape, const Deadline& deadline, std::string& data) {
  check_usable();
  // Header, result, error and count first; the data then goes straight to the end of `data`.
  struct {
    RequestHeader header;
    int32_t result;
    int32_t error;
    uint32_t count;
  } head_in;
  static_assert(sizeof head_in == kHeaderSize + kStatusSize + 4);
  read_exact(reinterpret_cast<char*>(&head_in.header), sizeof head_in.header, deadline);
  check_header(shape, head_in.header);
  read_exact(reinterpret_cast<char*>(&head_in.result), kStatusSize + 4, deadline);
  if (auto problem = shape.count_problem(head_in.header, head_in.count)) fail(*problem);
  const size_t at = data.size();
  // Room for the whole reply at once; a string that keeps growing (read_file past the size it
  // expected) at least doubles, so that appending stays linear.
  if (data.capacity() < at + head_in.count)
    data.reserve(std::max<size_t>(at + head_in.count, 2 * data.capacity()));
  // The string grows a slice at a time, each cleared just before the pipe's bytes land on it:
  // clearing 10 MiB first would be one more pass over memory that misses the cache.
  for (size_t done = 0; done < head_in.count;) {
    const size_t slice = std::min<size_t>(head_in.count - done, kSliceBytes);
    data.resize(at + done + slice);
    read_exact(data.data() + at + done, slice, deadline);
    done += slice;
  }
  if (trace_.on()) {
    trace_.reply(std::string_view(reinterpret_cast<const char*>(&head_in), sizeof head_in),
                 std::string_view(data).substr(at));
  }
  return Status{head_in.result, head_in.error};
}

void Channel::read_available() {
  char chunk[kDirectRead * 4];
  ssize_t k = ::read(reply_fd(), chunk, sizeof chunk);
  if (k > 0) {
    if (inbox_pos_ > 0) {
      inbox_.erase(0, inbox_pos_);
      inbox_pos_ = 0;
    }
    inbox_.append(chunk, static_cast<size_t>(k));
    return;
  }
  if (k == 0) fail("the helper closed its reply channel");
  if (errno == EAGAIN || errno == EINTR) return;
  if (errno == ECONNRESET) fail("the helper closed its reply channel");
  fail(errno_text("read"));
}

bool Channel::take_buffered(const ReplyShape& shape, Reply& r) {
  size_t have = inbox_.size() - inbox_pos_;
  if (have < kHeaderSize) return false;
  std::memcpy(&r.header, inbox_.data() + inbox_pos_, kHeaderSize);
  check_header(shape, r.header);
  if (have - kHeaderSize < r.header.length) return false;
  r.payload.assign(inbox_, inbox_pos_ + kHeaderSize, r.header.length);
  inbox_pos_ += kHeaderSize + r.header.length;
  drop_consumed_inbox();
  check_payload(shape, r);
  return true;
}

void Channel::close_requests() {
  if (one_socket()) {
    if (request_) ::shutdown(request_.get(), SHUT_WR);
    return;
  }
  request_.reset();
}

void Channel::close_all() {
  request_.reset();
  reply_.reset();
}

std::string Channel::unread_bytes() {
  std::string out = inbox_.substr(inbox_pos_);
  inbox_.clear();
  inbox_pos_ = 0;
  if (reply_fd() < 0) return out;
  const Deadline deadline = Deadline::after(std::chrono::seconds(5));
  char chunk[kDirectRead];
  for (;;) {
    if (!wait_ready(reply_fd(), POLLIN, deadline)) break;
    ssize_t k = ::read(reply_fd(), chunk, sizeof chunk);
    if (k > 0) {
      out.append(chunk, static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  return out;
}

}  // namespace zfa::internal
