// SPDX-License-Identifier: MIT
#include "channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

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

// Runs one call that writes to a pipe (write, splice) so that a pipe without a reader is reported
// as EPIPE instead of killing the caller with SIGPIPE: the signal is blocked for this thread during
// the call and a pending one is taken back. Done for every call, whatever SIGPIPE's disposition:
// the parent may change it at any time (a daemon that ignores it at start and restores the
// default later), and a signal blocked while it is ignored is kept pending, so it is taken back
// all the same.
template <class Call>
ssize_t without_sigpipe(const Call& call) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t k = call();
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

ssize_t write_quietly(int fd, const char* p, size_t n) {
  return without_sigpipe([&] { return ::write(fd, p, n); });
}

#ifdef __linux__
// pwritev2's flag that answers EPIPE without raising SIGPIPE (recent Linux), named here for
// system headers that predate it; a kernel without it refuses the unknown flag.
#ifndef RWF_NOSIGNAL
#define RWF_NOSIGNAL 0x00000100
#endif

// One call where write_quietly makes three: the signal is never raised, so there is no mask to
// set and restore around the write.
ssize_t write_without_signal(int fd, const char* p, size_t n) {
  iovec piece{const_cast<char*>(p), n};
  return pwritev2(fd, &piece, 1, -1, RWF_NOSIGNAL);
}
#else
// Elsewhere there is no such write: refused as an older kernel refuses the flag, so the
// conversation takes the masked write from the first request on.
ssize_t write_without_signal(int, const char*, size_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// How a kernel or a system-call filter refuses the flag or the call.
bool flag_refused(int error) {
  return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EPERM;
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
  if (nobody == self) {
    if (!channel_.trace_.caller_code_running()) return;  // a call made of other calls
    throw ChannelError(
        "the Helper was called from inside one of its own calls (its trace hook, audit callback "
        "or read_file sink), where its replies are in flight: nothing was sent, and the call in "
        "progress goes on",
        std::nullopt);
  }
  throw ChannelError(
      "the Helper is in use by another thread: its calls must not overlap (use it from one "
      "thread at a time); nothing was sent, and the call in progress goes on",
      std::nullopt);
}

Turn::~Turn() {
  if (outermost_) channel_.user_.store(std::thread::id(), std::memory_order_release);
}

const std::string& Channel::failure() const {
  static const std::string none, cancel = "cancelled";
  if (cancelled()) return cancel;
  return failure_ ? *failure_ : none;
}

void Channel::check_usable() const {
  if (cancelled()) throw ChannelError("cancelled", std::nullopt);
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
  if (one_socket()) return ::send(request_.get(), p, n, MSG_NOSIGNAL);
  if (writes_without_signal_) {
    const ssize_t k = write_without_signal(request_.get(), p, n);
    if (k >= 0 || !flag_refused(errno)) return k;
    writes_without_signal_ = false;  // an older kernel, or a filter: masked from now on
  }
  return write_quietly(request_.get(), p, n);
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

std::string Channel::missed_deadline(const ReplyShape& shape) const {
  if (shape.kind == ReplyShape::Kind::any || !timeout_) return "no reply in time";
  return "no reply to " + command_name(shape.code) + " within " +
         std::to_string(timeout_->count()) + " ms";
}

void Channel::read_exact(char* out, size_t n, const Deadline& deadline, const ReplyShape& shape,
                         bool read_ahead) {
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
      fail(errno == 0 ? missed_deadline(shape) : errno_text("poll"));
    }
    const bool direct = n >= kDirectRead || !read_ahead;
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
  if (trace_.on()) trace_.reply(r);
}

Reply Channel::read_reply(const ReplyShape& shape, const Deadline& deadline) {
  check_usable();
  Reply r;
  read_exact(reinterpret_cast<char*>(&r.header), sizeof r.header, deadline, shape);
  check_header(shape, r.header);
  r.payload.resize(r.header.length);
  read_exact(r.payload.data(), r.payload.size(), deadline, shape);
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

Channel::CountedHead Channel::read_counted_head(const ReplyShape& shape, const Deadline& deadline,
                                                bool read_ahead) {
  check_usable();
  CountedHead head;
  read_exact(reinterpret_cast<char*>(&head.header), sizeof head.header, deadline, shape,
             read_ahead);
  check_header(shape, head.header);
  read_exact(reinterpret_cast<char*>(&head.result), kStatusSize + 4, deadline, shape, read_ahead);
  if (auto problem = shape.count_problem(head.header, head.count)) fail(*problem);
  return head;
}

namespace {

// A reply that may be large has its head read alone: read ahead, the first 64 KiB of its data
// would pass through the inbox, two copies more.
bool read_head_ahead(const ReplyShape& shape) {
  return shape.bound() < kDirectRead;
}

}  // namespace

Status Channel::read_counted(const ReplyShape& shape, const Deadline& deadline, std::string& data) {
  // Header, result, error and count first; the data then goes straight to the end of `data`.
  const CountedHead head = read_counted_head(shape, deadline, read_head_ahead(shape));
  const size_t at = data.size();
  // Room for the whole reply at once; a string that keeps growing at least doubles, so that
  // appending stays linear. The whole-file read makes room before it asks, so it never gets here
  // with a reply in flight behind this one.
  if (data.capacity() < at + head.count)
    data.reserve(std::max<size_t>(at + head.count, 2 * data.capacity()));
  // The string grows a slice at a time, each cleared just before the pipe's bytes land on it:
  // clearing 10 MiB first would be one more pass over memory that misses the cache.
  for (size_t done = 0; done < head.count;) {
    const size_t slice = std::min<size_t>(head.count - done, kSliceBytes);
    data.resize(at + done + slice);
    read_exact(data.data() + at + done, slice, deadline, shape);
    done += slice;
  }
  if (trace_.on()) {
    trace_.reply(std::string_view(reinterpret_cast<const char*>(&head), sizeof head),
                 std::string_view(data).substr(at));
  }
  return Status{head.result, head.error};
}

Status Channel::read_counted(const ReplyShape& shape, const Deadline& deadline,
                             const PieceFn& piece) {
  const CountedHead head = read_counted_head(shape, deadline, read_head_ahead(shape));
  // One slice of memory for every piece, so that it stays in the cache between the pipe's copy
  // into it and the caller's use of it. A traced reply is kept whole, for the trace.
  if (scratch_.size() < kSliceBytes) scratch_.resize(kSliceBytes);
  std::string whole;
  for (size_t done = 0; done < head.count;) {
    const size_t slice = std::min<size_t>(head.count - done, kSliceBytes);
    read_exact(scratch_.data(), slice, deadline, shape);
    if (trace_.keeps_data()) whole.append(scratch_.data(), slice);
    piece(std::string_view(scratch_.data(), slice));
    done += slice;
  }
  trace_.reply(std::string_view(reinterpret_cast<const char*>(&head), sizeof head), whole);
  return Status{head.result, head.error};
}

void Channel::write_out(int out, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write_quietly(out, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw std::system_error(errno, std::generic_category(), "write");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

Status Channel::read_counted(const ReplyShape& shape, const Deadline& deadline, int out) {
  const PieceFn copy = [&](std::string_view piece) { write_out(out, piece.data(), piece.size()); };
#ifdef SPLICE_F_MOVE
  if (trace_.keeps_data() || one_socket() || !splice_out_)
    return read_counted(shape, deadline, copy);
  // The head alone is read, so that the data is left in the pipe for the splice.
  const CountedHead head = read_counted_head(shape, deadline, false);
  size_t left = head.count;
  // What was read ahead with the head goes first; the rest from the reply pipe straight to
  // `out` inside the kernel, without a copy through this process.
  const size_t ahead = std::min(left, inbox_.size() - inbox_pos_);
  write_out(out, inbox_.data() + inbox_pos_, ahead);
  inbox_pos_ += ahead;
  drop_consumed_inbox();
  left -= ahead;
  while (left > 0 && splice_out_) {
    if ((deadline.at || !reply_pipe_blocks_) && !wait_ready(reply_fd(), POLLIN, deadline))
      fail(errno == 0 ? missed_deadline(shape) : errno_text("poll"));
    ssize_t k = without_sigpipe(
        [&] { return splice(reply_fd(), nullptr, out, nullptr, left, SPLICE_F_MOVE); });
    if (k == 0) fail("the helper closed its reply channel");
    if (k > 0) left -= static_cast<size_t>(k);
    if (k >= 0 || errno == EINTR || errno == EAGAIN) continue;
    if (errno != EINVAL) throw std::system_error(errno, std::generic_category(), "write");
    splice_out_ = false;  // `out` takes no splice: copied from now on
  }
  if (scratch_.size() < kSliceBytes) scratch_.resize(kSliceBytes);
  while (left > 0) {
    const size_t slice = std::min(left, kSliceBytes);
    read_exact(scratch_.data(), slice, deadline, shape);
    write_out(out, scratch_.data(), slice);
    left -= slice;
  }
  // No hook takes the data here; the observer follows the reply by its head.
  trace_.reply(std::string_view(reinterpret_cast<const char*>(&head), sizeof head), {});
  return Status{head.result, head.error};
#else
  return read_counted(shape, deadline, copy);
#endif
}

size_t Channel::reply_capacity() const {
  const int fd = reply_fd();
  if (one_socket()) {
    // The helper's end of a socket pair is made as this one: what its send buffer takes.
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0)
      return static_cast<size_t>(size);
    return PIPE_BUF;
  }
#ifdef F_GETPIPE_SZ
  int size = fcntl(fd, F_GETPIPE_SZ);
  if (size > 0) return static_cast<size_t>(size);
#endif
  // Every pipe holds at least PIPE_BUF bytes.
  return PIPE_BUF;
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

bool Channel::helper_closed() const {
  // A pipe's reading end reports a hang-up once every writer is gone, its writing end an error
  // once every reader is; a socket reports a hang-up once the peer has closed it.
  pollfd p[2] = {{reply_fd(), 0, 0}, {one_socket() ? -1 : request_.get(), 0, 0}};
  if (poll(p, 2, 0) <= 0) return false;
  return (p[0].revents & POLLHUP) != 0 || (p[1].revents & POLLERR) != 0;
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
