// The helper process and the parent's ends of its channels.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "zfa/client.h"

#ifndef ZFA_DEFAULT_HELPER
#define ZFA_DEFAULT_HELPER "/usr/libexec/zel-file-access"
#endif
#ifndef ZFA_HELPER_FROM_LIBDIR
#define ZFA_HELPER_FROM_LIBDIR "../libexec/zel-file-access"
#endif

namespace zfa {

namespace {

using Clock = std::chrono::steady_clock;

// How much of a large reply's data is made room for and read at a time: small enough that the
// room is still in the cache when the data arrives.
constexpr size_t kSliceBytes = 256 * 1024;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno("fcntl");
}

// Milliseconds left until the deadline, for poll; -1 without one.
int poll_timeout(bool has_deadline, Clock::time_point deadline) {
  if (!has_deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// Waits until fd is ready; false when the deadline passed.
bool wait_ready(int fd, short events, bool has_deadline, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, poll_timeout(has_deadline, deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw_errno("poll");
  }
}

// True when SIGPIPE is ignored: a write to a closed pipe then fails with EPIPE by itself.
bool sigpipe_ignored() {
  struct sigaction sa;
  return sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// Gives a pipe the largest capacity allowed, so that a 10 MiB transfer crosses it in a few steps
// instead of one wake-up per 64 KiB. Refused (by the per-user pipe quota, say), it keeps its size.
void widen_pipe(int fd) {
  static const int capacity = [] {
    int size = 1 << 20;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      if (std::fscanf(f, "%d", &size) != 1) size = 1 << 20;
      std::fclose(f);
    }
    return size;
  }();
#ifdef F_SETPIPE_SZ
  (void)fcntl(fd, F_SETPIPE_SZ, capacity);
#else
  (void)fd;
#endif
}

// write() that reports a closed pipe as EPIPE instead of killing the caller with SIGPIPE: the
// signal is blocked for this thread during the call and a pending one is taken back.
ssize_t write_quietly(int fd, const char* p, size_t n, bool sigpipe_off) {
  if (sigpipe_off) return ::write(fd, p, n);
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

}  // namespace

ExitStatus ExitStatus::from_wait_status(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signaled = true;
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  if (signaled)
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "unknown end";
}

ChannelError::ChannelError(const std::string& what, std::optional<ExitStatus> status)
    : std::runtime_error(status ? what + " (helper: " + status->describe() + ")" : what),
      status_(status) {}

std::string default_helper_program() {
  // The installed tree may have been moved (a package installs under another prefix than the
  // build was configured with): look beside this library first.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&default_helper_program), &self) != 0 &&
      self.dli_fname != nullptr) {
    std::string dir = self.dli_fname;
    auto slash = dir.rfind('/');
    if (slash != std::string::npos) {
      std::string candidate = dir.substr(0, slash + 1) + ZFA_HELPER_FROM_LIBDIR;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return ZFA_DEFAULT_HELPER;
}

Helper Helper::start(const Options& options) {
  int parent_req = -1, parent_rep = -1, child_req = -1, child_rep = -1;
  if (options.transport == Transport::socket) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw_errno("socketpair");
    parent_req = parent_rep = sv[0];
    child_req = child_rep = sv[1];
  } else {
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) != 0) throw_errno("pipe");
    if (pipe2(rep, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(req[0]);
      ::close(req[1]);
      errno = e;
      throw_errno("pipe");
    }
    parent_req = req[1];
    child_req = req[0];
    parent_rep = rep[0];
    child_rep = rep[1];
  }

  Helper h;
  h.request_fd_ = parent_req;
  h.reply_fd_ = parent_rep;
  h.reply_timeout_ = options.reply_timeout;

  const bool one_channel = options.transport == Transport::socket;
  const int req_number = options.request_fd;
  const int rep_number = one_channel ? options.request_fd : options.reply_fd;

  std::vector<std::string> words = options.wrapper;
  words.push_back(options.program.empty() ? default_helper_program() : options.program);
  if (options.args) {
    words.insert(words.end(), options.args->begin(), options.args->end());
  } else {
    words.push_back(std::to_string(req_number));
    words.push_back(std::to_string(rep_number));
  }
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  // Tells the parent why exec failed.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw_errno("pipe");

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (!one_channel) ::close(child_rep);
    ::close(child_req);
    errno = e;
    throw_errno("fork");
  }
  if (pid == 0) {
    // Move the channels above every number they must land on, then onto those numbers; dup2
    // leaves the copies open across exec.
    int floor = std::max(std::max(req_number, rep_number), 2) + 1;
    int req_copy = fcntl(child_req, F_DUPFD_CLOEXEC, floor);
    int rep_copy = one_channel ? req_copy : fcntl(child_rep, F_DUPFD_CLOEXEC, floor);
    if (req_copy < 0 || rep_copy < 0 || dup2(req_copy, req_number) < 0 ||
        (!one_channel && dup2(rep_copy, rep_number) < 0)) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      _exit(127);
    }
    if (options.before_exec) options.before_exec();
    // No search of $PATH: the program is the caller's, never the environment's.
    execv(argv[0], argv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    _exit(127);
  }

  ::close(report[1]);
  ::close(child_req);
  if (!one_channel) ::close(child_rep);
  h.pid_ = pid;

  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof child_errno) {
    h.wait();
    errno = child_errno;
    throw_errno("cannot start the helper");
  }

  set_nonblocking(h.request_fd_);
  if (!one_channel) {
    // The reply pipe stays blocking: without a reply timeout a reply is read with one read()
    // and no poll() before it.
    widen_pipe(h.request_fd_);
    widen_pipe(h.reply_fd_);
    h.reply_pipe_blocks_ = true;
  }
  // Checked once: a parent that ignores SIGPIPE needs no masking around each request write.
  h.sigpipe_ignored_ = sigpipe_ignored();
  return h;
}

Helper Helper::attach(int request_fd, int reply_fd) {
  Helper h;
  h.request_fd_ = request_fd;
  h.reply_fd_ = reply_fd;
  set_nonblocking(request_fd);
  if (reply_fd != request_fd) set_nonblocking(reply_fd);
  h.sigpipe_ignored_ = sigpipe_ignored();
  return h;
}

Helper::Helper(Helper&& other) noexcept {
  *this = std::move(other);
}

Helper& Helper::operator=(Helper&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    request_fd_ = std::exchange(other.request_fd_, -1);
    reply_fd_ = std::exchange(other.reply_fd_, -1);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
    reply_timeout_ = other.reply_timeout_;
    inbox_ = std::move(other.inbox_);
    inbox_pos_ = std::exchange(other.inbox_pos_, 0);
    reply_pipe_blocks_ = other.reply_pipe_blocks_;
    sigpipe_ignored_ = other.sigpipe_ignored_;
    trace_ = std::move(other.trace_);
  }
  return *this;
}

Helper::~Helper() {
  release();
}

void Helper::release() noexcept {
  if (reply_fd_ == request_fd_) reply_fd_ = -1;
  close_fd(request_fd_);
  close_fd(reply_fd_);
  if (pid_ > 0 && !exit_status_) {
    // With its channels closed the helper ends on its own; one that does not (stopped, or deep in
    // a copy) is killed so that it never outlives its owner as a zombie.
    try {
      if (!wait_for(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        int ws;
        while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
        }
      }
    } catch (...) {
    }
  }
  pid_ = -1;
}

void Helper::close_requests() {
  if (request_fd_ == reply_fd_) {
    if (request_fd_ >= 0) ::shutdown(request_fd_, SHUT_WR);
    return;
  }
  close_fd(request_fd_);
}

ExitStatus Helper::wait() {
  if (exit_status_) return *exit_status_;
  if (pid_ <= 0) throw std::logic_error("no helper process to wait for");
  if (reply_fd_ == request_fd_) reply_fd_ = -1;
  close_fd(request_fd_);
  close_fd(reply_fd_);
  int ws;
  while (waitpid(pid_, &ws, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  exit_status_ = ExitStatus::from_wait_status(ws);
  return *exit_status_;
}

std::optional<ExitStatus> Helper::wait_for(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int ws;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      exit_status_ = ExitStatus::from_wait_status(ws);
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) throw_errno("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void Helper::fail(const std::string& what) {
  // The helper usually ends right after it stops answering; give it a moment to be reaped so that
  // the error can say how it ended.
  std::optional<ExitStatus> status;
  try {
    status = wait_for(std::chrono::seconds(5));
  } catch (...) {
  }
  throw ChannelError(what, status);
}

void Helper::send(const Request& request) {
  send_bytes(request.bytes());
}

ssize_t Helper::write_some(const char* p, size_t n) {
  return request_fd_ == reply_fd_ ? ::send(request_fd_, p, n, MSG_NOSIGNAL)
                                  : write_quietly(request_fd_, p, n, sigpipe_ignored_);
}

void Helper::send_bytes(std::string_view bytes) {
  if (request_fd_ < 0) throw ChannelError("request channel is closed", exit_status_);
  trace(Direction::request, bytes);
  write_all(bytes);
}

void Helper::send_with_data(std::string_view head, std::string_view data) {
  if (request_fd_ < 0) throw ChannelError("request channel is closed", exit_status_);
  if (trace_) trace(Direction::request, std::string(head) + std::string(data));
  write_all(head);
  write_all(data);
}

void Helper::write_all(std::string_view bytes) {
  auto deadline = Clock::now() + reply_timeout_.value_or(std::chrono::milliseconds(0));
  const char* p = bytes.data();
  size_t left = bytes.size();
  // Writes first and waits only when the channel is full: a request that fits costs one call.
  while (left > 0) {
    ssize_t k = write_some(p, left);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait_ready(request_fd_, POLLOUT, reply_timeout_.has_value(), deadline)) {
          fail("the helper took no request bytes in time");
        }
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) fail("the helper closed its request channel");
      throw_errno("write");
    }
    p += k;
    left -= static_cast<size_t>(k);
  }
}

void Helper::read_exact(void* dst, size_t n, Clock::time_point deadline, bool has_deadline) {
  auto* out = static_cast<char*>(dst);
  for (;;) {
    size_t have = inbox_.size() - inbox_pos_;
    size_t take = std::min(have, n);
    std::memcpy(out, inbox_.data() + inbox_pos_, take);
    out += take;
    n -= take;
    inbox_pos_ += take;
    if (inbox_pos_ == inbox_.size()) {
      inbox_.clear();
      inbox_pos_ = 0;
    }
    if (n == 0) return;
    if (reply_fd_ < 0) throw ChannelError("reply channel is closed", exit_status_);
    // A blocking reply pipe with no deadline is simply read: the read waits for the reply.
    if ((has_deadline || !reply_pipe_blocks_) &&
        !wait_ready(reply_fd_, POLLIN, has_deadline, deadline)) {
      fail("no reply in time");
    }
    // Large payloads go straight to their destination; small ones through the inbox, which lets
    // one read take a whole reply (or several).
    const bool direct = n >= 65536;
    ssize_t k;
    if (direct) {
      k = ::read(reply_fd_, out, n);
    } else {
      // Read into the stack and keep only what came: sizing the inbox first would clear 64 KiB
      // for every small reply.
      char chunk[65536];
      k = ::read(reply_fd_, chunk, sizeof chunk);
      if (k > 0) inbox_.assign(chunk, static_cast<size_t>(k));
    }
    if (k == 0) fail("the helper closed its reply channel");
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ECONNRESET) fail("the helper closed its reply channel");
      throw_errno("read");
    }
    if (direct) {
      out += k;
      n -= static_cast<size_t>(k);
    }
  }
}

Status Helper::read_counted_append(uint32_t code, const char* name, std::string& data) {
  bool has_deadline = reply_timeout_.has_value();
  auto deadline = Clock::now() + reply_timeout_.value_or(std::chrono::milliseconds(0));
  // Header, result, error and count first; the data then goes straight to the end of `data`.
  struct {
    RequestHeader header;
    int32_t result;
    int32_t error;
    uint32_t count;
  } head;
  static_assert(sizeof head == kHeaderSize + kStatusSize + 4);
  read_exact(&head.header, sizeof head.header, deadline, has_deadline);
  const bool shaped = head.header.code == code && head.header.length >= kStatusSize + 4;
  if (!shaped) {
    // Read what the header announces, so that the error can tell what came.
    std::string rest(head.header.length, '\0');
    read_exact(rest.data(), rest.size(), deadline, has_deadline);
    throw ChannelError(std::string("malformed reply to ") + name, std::nullopt);
  }
  read_exact(&head.result, kStatusSize + 4, deadline, has_deadline);
  if (head.count != head.header.length - kStatusSize - 4) {
    throw ChannelError(std::string("reply to ") + name + " is not a counted reply", std::nullopt);
  }
  // The string grows a slice at a time, each cleared just before the pipe's bytes land on it:
  // clearing 10 MiB first would be one more pass over memory that misses the cache.
  const size_t at = data.size();
  // Room for the whole reply at once; a string that keeps growing (read_file past the size it
  // expected) at least doubles, so that appending stays linear.
  if (data.capacity() < at + head.count)
    data.reserve(std::max(at + head.count, 2 * data.capacity()));
  for (size_t done = 0; done < head.count;) {
    const size_t slice = std::min<size_t>(head.count - done, kSliceBytes);
    data.resize(at + done + slice);
    read_exact(data.data() + at + done, slice, deadline, has_deadline);
    done += slice;
  }
  if (trace_) {
    trace(Direction::reply,
          std::string(reinterpret_cast<const char*>(&head), sizeof head) + data.substr(at));
  }
  return Status{head.result, head.error};
}

Reply Helper::read_reply() {
  bool has_deadline = reply_timeout_.has_value();
  auto deadline = Clock::now() + reply_timeout_.value_or(std::chrono::milliseconds(0));
  Reply r;
  read_exact(&r.header, sizeof r.header, deadline, has_deadline);
  r.payload.resize(r.header.length);
  read_exact(r.payload.data(), r.payload.size(), deadline, has_deadline);
  if (trace_) trace(Direction::reply, r.bytes());
  return r;
}

Reply Helper::call(const Request& request) {
  send(request);
  return read_reply();
}

std::string Helper::unread_bytes() {
  std::string out = inbox_.substr(inbox_pos_);
  inbox_.clear();
  inbox_pos_ = 0;
  if (reply_fd_ < 0) return out;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  char chunk[65536];
  for (;;) {
    if (!wait_ready(reply_fd_, POLLIN, true, deadline)) break;
    ssize_t k = ::read(reply_fd_, chunk, sizeof chunk);
    if (k > 0) {
      out.append(chunk, static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  return out;
}

}  // namespace zfa
