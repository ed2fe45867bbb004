// SPDX-License-Identifier: MIT
// The Helper's life: starting or attaching, waiting, killing, ending.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "helper_impl.h"
#if defined(__linux__)
#include "confine.h"
#endif

#ifndef ZFA_DEFAULT_HELPER
#define ZFA_DEFAULT_HELPER "/usr/libexec/zel-file-access"
#endif
#ifndef ZFA_HELPER_FROM_LIBDIR
#define ZFA_HELPER_FROM_LIBDIR "../libexec/zel-file-access"
#endif

namespace zfa {

using internal::ChildProcess;
using internal::OwnedFd;

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The parent's and the child's ends of the two channels (one socket pair: the same twice).
struct Ends {
  OwnedFd parent_request, parent_reply, child_request, child_reply;
};

Ends make_channels(Transport transport) {
  Ends e;
  if (transport == Transport::socket) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw_errno("cannot start the helper: socketpair");
    e.parent_request.reset(sv[0]);
    e.child_request.reset(sv[1]);
    return e;
  }
  int req[2], rep[2];
  if (pipe2(req, O_CLOEXEC) != 0) throw_errno("cannot start the helper: pipe");
  e.parent_request.reset(req[1]);
  e.child_request.reset(req[0]);
  if (pipe2(rep, O_CLOEXEC) != 0) throw_errno("cannot start the helper: pipe");
  e.parent_reply.reset(rep[0]);
  e.child_reply.reset(rep[1]);
  return e;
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
  if (reaped_unseen && reaped_by_other_wait)
    return "ended, status unknown: another wait in this process took it";
  if (reaped_unseen) return "ended, status unknown: SIGCHLD is ignored, so the system reaped it";
  return "unknown end";
}

ChannelError::ChannelError(const std::string& what, std::optional<ExitStatus> status)
    : std::runtime_error(status ? what + " (helper: " + status->describe() + ")" : what),
      status_(status) {}

const std::optional<ExitStatus>& ChannelError::exit_status() const noexcept {
  return status_;
}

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

Helper::Impl::Impl(OwnedFd request, OwnedFd reply, bool reply_pipe_blocks, ChildProcess child)
    : process(std::move(child)),
      channel(std::move(request), std::move(reply), trace, reply_pipe_blocks) {
  trace.set_on_escape([this](const std::string& what) { channel.abandon(what); });
  if (!process.exists()) return;
  channel.set_on_failure([this]() -> std::optional<ExitStatus> {
    std::lock_guard<std::mutex> lock(ending);
    // A helper that closed its channels is ending by itself (it closes them only so), or was
    // ended by someone else: it gets a moment to finish, so that its own end is reported (the
    // out-of-memory killer's SIGKILL, say) and not the kill that would follow.
    if (channel.helper_closed()) process.wait_for(kEndingGrace);
    ExitStatus s = process.kill_and_reap();
    // Our own kill says nothing about the helper; an end of its own does.
    if (s.signaled && s.signal == SIGKILL && process.killed_it()) return std::nullopt;
    return s;
  });
}

Helper::Impl::~Impl() {
  channel.close_all();
  if (process.exists() && !process.status()) {
    // With its channels closed the helper ends on its own; one that does not (stopped, or deep in
    // a copy) is killed so that it never outlives its owner as a zombie.
    if (close_grace.count() > 0) process.wait_for(close_grace);
    process.kill_and_reap();
  }
}

Helper::Helper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Helper::Helper(Helper&& other) noexcept = default;
Helper& Helper::operator=(Helper&& other) noexcept = default;
Helper::~Helper() = default;

namespace {

// The helper's process, confined when asked: the programs it may execute are those it starts.
ChildProcess start_child(const Options& options, const std::vector<std::string>& argv,
                         const std::vector<ChildProcess::Inherit>& inherit,
                         const std::function<void()>& before_exec, uint32_t* applied) {
  if (!options.confine) return ChildProcess::start(argv, inherit, before_exec);
#if defined(__linux__)
  // Under a wrapper, which may run other programs (valgrind its tool), no execute rule.
  std::vector<std::string> programs;
  if (options.wrapper.empty()) programs.push_back(argv[0]);
  internal::Confiner confiner(programs, options.confine_best_effort);
  return ChildProcess::start(argv, inherit, before_exec, &confiner, applied);
#else
  (void)applied;
  if (!options.confine_best_effort) {
    errno = ENOTSUP;
    throw_errno("cannot confine the helper on this platform");
  }
  return ChildProcess::start(argv, inherit, before_exec);
#endif
}

}  // namespace

Helper Helper::start(const Options& options) {
  Ends ends = make_channels(options.transport);
  const bool one_channel = options.transport == Transport::socket;
  const int req_number = options.request_fd;
  const int rep_number = one_channel ? options.request_fd : options.reply_fd;
  if (req_number < 0 || rep_number < 0) {
    errno = EBADF;
    throw_errno("cannot start the helper: descriptor number");
  }

  std::vector<std::string> argv = options.wrapper;
  argv.push_back(options.program.empty() ? default_helper_program() : options.program);
  if (options.args) {
    argv.insert(argv.end(), options.args->begin(), options.args->end());
  } else {
    argv.push_back(std::to_string(req_number));
    argv.push_back(std::to_string(rep_number));
  }
  std::vector<ChildProcess::Inherit> inherit{{ends.child_request.get(), req_number}};
  if (!one_channel) inherit.push_back({ends.child_reply.get(), rep_number});

  std::function<void()> before_exec = options.before_exec;
  if (options.umask) {
    // umask() is async-signal-safe; the caller's own step, if any, runs after it.
    before_exec = [mask = *options.umask, then = options.before_exec] {
      ::umask(mask);
      if (then) then();
    };
  }
  uint32_t applied = 0;
  ChildProcess child = start_child(options, argv, inherit, before_exec, &applied);
  ends.child_request.reset();
  ends.child_reply.reset();
  auto impl = std::make_unique<Impl>(std::move(ends.parent_request), std::move(ends.parent_reply),
                                     !one_channel, std::move(child));
  impl->channel.set_timeout(options.reply_timeout);
  impl->close_grace = options.close_grace;
  impl->batch_scheduling = options.batch_scheduling;
  impl->tolerate_pauses = options.tolerate_pauses;
#if defined(__linux__)
  impl->confinement = internal::Confiner::described(applied);
#endif
  impl->options = options;
  // Started by posix_spawn, the helper has this process's real ids; a before_exec may change
  // them, so they are read from the helper itself, which has run it by now (its start waits for
  // the exec).
  if (options.before_exec) {
    impl->trace.observer().read_start_ids_from(impl->process.pid());
  } else {
    impl->trace.observer().set_start_ids(getuid(), getgid());
  }
  impl->trace.observer().set_audit(options.audit);
  return Helper(std::move(impl));
}

Helper Helper::attach(int request_fd, int reply_fd) {
  OwnedFd request(request_fd);
  OwnedFd reply(reply_fd == request_fd ? -1 : reply_fd);
  return Helper(
      std::make_unique<Impl>(std::move(request), std::move(reply), false, ChildProcess()));
}

pid_t Helper::pid() const {
  return impl_->process.exists() ? impl_->process.pid() : -1;
}

void Helper::set_reply_timeout(std::optional<std::chrono::milliseconds> timeout) {
  internal::Turn turn(impl_->channel);
  impl_->channel.set_timeout(timeout);
}

std::optional<std::chrono::milliseconds> Helper::reply_timeout() const {
  return impl_->channel.timeout();
}

void Helper::set_batch_scheduling(bool on) {
  internal::Turn turn(impl_->channel);
  impl_->batch_scheduling = on;
}

void Helper::set_tolerate_pauses(bool on) {
  internal::Turn turn(impl_->channel);
  impl_->tolerate_pauses = on;
}

void Helper::set_close_grace(std::chrono::milliseconds grace) {
  internal::Turn turn(impl_->channel);
  impl_->close_grace = grace;
}

void Helper::set_trace(TraceFn trace) {
  internal::Turn turn(impl_->channel);
  impl_->trace.set(std::move(trace));
}

bool Helper::failed() const {
  return impl_->channel.failed();
}

std::string Helper::failure() const {
  return impl_->channel.failure();
}

Confinement Helper::confinement() const {
  return impl_->confinement;
}

Helper::ScopedTimeout::ScopedTimeout(Helper& helper,
                                     std::optional<std::chrono::milliseconds> timeout)
    : helper_(helper), saved_(helper.reply_timeout()) {
  helper_.set_reply_timeout(timeout);
}

// Without a turn: a destructor must not throw. Taking the turn in the constructor made sure
// that this thread was the one using the Helper.
Helper::ScopedTimeout::~ScopedTimeout() {
  helper_.impl_->channel.set_timeout(saved_);
}

void Helper::close_requests() {
  internal::Turn turn(impl_->channel);
  impl_->channel.close_requests();
}

ExitStatus Helper::wait() {
  if (!impl_->process.exists()) throw std::logic_error("no helper process to wait for");
  internal::Turn turn(impl_->channel);
  impl_->channel.close_all();
  return impl_->process.wait();
}

std::optional<ExitStatus> Helper::wait_for(std::chrono::milliseconds timeout) {
  if (!impl_->process.exists()) return std::nullopt;
  internal::Turn turn(impl_->channel);
  return impl_->process.wait_for(timeout);
}

ExitStatus Helper::kill() {
  if (!impl_->process.exists()) throw std::logic_error("no helper process to kill");
  internal::Turn turn(impl_->channel);
  impl_->channel.abandon("the helper was killed");
  impl_->channel.close_all();
  return impl_->process.kill_and_reap();
}

std::string Helper::unread_bytes() {
  internal::Turn turn(impl_->channel);
  return impl_->channel.unread_bytes();
}

void Helper::send(const Request& request) {
  send_bytes(request.bytes());
}

void Helper::send_bytes(std::string_view bytes) {
  auto& ch = impl_->channel;
  internal::in_step(ch, [&] { ch.send(bytes, {}, internal::Deadline::after(ch.timeout())); });
}

Reply Helper::read_reply() {
  auto& ch = impl_->channel;
  return internal::in_step(ch, [&] {
    return ch.read_reply(internal::ReplyShape::any(), internal::Deadline::after(ch.timeout()));
  });
}

Reply Helper::call(const Request& request) {
  internal::Turn turn(impl_->channel);  // for both steps: no other call's request between them
  send(request);
  return read_reply();
}

}  // namespace zfa
