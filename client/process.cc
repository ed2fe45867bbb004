// SPDX-License-Identifier: MIT
#include "process.h"

#if defined(__linux__)
#include "confine.h"
#endif

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#if ZFA_HAVE_SPAWN_CLOSEFROM
#include <spawn.h>
#endif
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/close_range.h>
#endif
#if ZFA_HAVE_PIDFD
#include <sys/syscall.h>
#endif
#if ZFA_HAVE_PIDFD_SPAWN
#include <sys/pidfd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <system_error>

#if ZFA_HAVE_SPAWN_CLOSEFROM
extern char** environ;
#endif

namespace zfa::internal {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void throw_start_error(int error, const char* call) {
  throw_errno(error, std::string("cannot start the helper: ") + call);
}

// Copies of the inherited descriptors above every number they must land on, so that placing one
// can never close another before it is placed.
std::vector<OwnedFd> lift_above_targets(const std::vector<ChildProcess::Inherit>& inherit) {
  int floor = 3;
  for (const auto& i : inherit)
    floor = std::max({floor, i.as + 1, i.fd + 1});
  std::vector<OwnedFd> lifted;
  for (const auto& i : inherit) {
    int copy = fcntl(i.fd, F_DUPFD_CLOEXEC, floor);
    // EINVAL: the lowest number the copy may take is at or above the descriptor limit, which is
    // the limit's way of saying that no descriptor is left there.
    if (copy < 0) throw_start_error(errno == EINVAL ? EMFILE : errno, "fcntl");
    lifted.emplace_back(copy);
  }
  return lifted;
}

// The helper gets its two channels and standard input, output and error: none of the parent's
// other descriptors (a daemon's sockets and files without close-on-exec) reach the child.
int highest_target(const std::vector<ChildProcess::Inherit>& inherit) {
  int top = 2;
  for (const auto& i : inherit)
    top = std::max(top, i.as);
  return top;
}

bool is_target(int fd, const std::vector<ChildProcess::Inherit>& inherit) {
  return std::any_of(inherit.begin(), inherit.end(), [fd](const auto& i) { return i.as == fd; });
}

// In the child after fork, before before_exec: every descriptor open now, other than the channels,
// is closed at exec (the report pipe is already). Those that before_exec itself places pass on.
// Async-signal-safe calls only.
void close_others_at_exec(const std::vector<ChildProcess::Inherit>& inherit,
                          [[maybe_unused]] int limit) {
  const int top = highest_target(inherit);
  for (int fd = 3; fd <= top; ++fd)
    if (!is_target(fd, inherit)) fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (close_range(top + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = top + 1; fd < limit; ++fd)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

#if ZFA_HAVE_SPAWN_CLOSEFROM
// A process descriptor for a child that posix_spawn just started. The child cannot have ended and
// been reaped in between unless it failed at once; that window is stated in the header. Empty
// where the platform has none (the child is then held by its id).
OwnedFd open_pidfd(pid_t pid) {
#if ZFA_HAVE_PIDFD
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return OwnedFd(fd);
  const int error = errno;
  if (error == EMFILE || error == ENFILE || error == ENOMEM) {
    // Not yet held: still ours by its id, as nothing has waited for it.
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw_start_error(error, "pidfd_open");
  }
#else
  (void)pid;
#endif
  return OwnedFd();
}

// Only where the child can be made to close every descriptor above the channels: without that
// it would inherit the parent's descriptors that lack close-on-exec.
ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<OwnedFd>& lifted,
                   const std::vector<ChildProcess::Inherit>& inherit) {
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) throw_start_error(e, "posix_spawn");
  int e = 0;
  for (size_t i = 0; i < inherit.size() && e == 0; ++i)
    e = posix_spawn_file_actions_adddup2(&actions, lifted[i].get(), inherit[i].as);
  for (int fd = 3; fd < highest_target(inherit) && e == 0; ++fd)
    if (!is_target(fd, inherit) && fcntl(fd, F_GETFD) >= 0)
      e = posix_spawn_file_actions_addclose(&actions, fd);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, highest_target(inherit) + 1);
  if (e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw_start_error(e, "posix_spawn");
  }
  std::vector<char*> args = c_argv(argv);
#if ZFA_HAVE_PIDFD_SPAWN
  // The C library starts the child with its process descriptor: no window at all.
  int pidfd = -1;
  e = pidfd_spawn(&pidfd, args[0], &actions, nullptr, args.data(), environ);
  if (e == 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ChildProcess(pidfd_getpid(pidfd), OwnedFd(pidfd));
  }
  if (e == EMFILE || e == ENFILE) {
    posix_spawn_file_actions_destroy(&actions);
    throw_start_error(e, "pidfd_spawn");
  }
  // Refused where clone3 is (a system-call filter): started as below instead.
  if (e != ENOSYS && e != EPERM) {
    posix_spawn_file_actions_destroy(&actions);
    throw_errno(e, "cannot start the helper '" + argv[0] + "'");
  }
#endif
  pid_t pid = -1;
  e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) throw_errno(e, "cannot start the helper '" + argv[0] + "'");
  return ChildProcess(pid, open_pidfd(pid));
}
#endif

#if ZFA_HAVE_PIDFD
// The kernel's clone3 arguments, as first defined (later versions only add fields at the end).
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
};
#endif

// fork() that also gives a process descriptor for the child, made with it, so that no wait of
// the parent's can free the child's id before it is held. Like fork it returns twice, the child
// running on a copy of the calling thread's stack; unlike fork it runs no atfork handlers, which
// the child (async-signal-safe calls only, then exec) does not need. *pidfd is -1 where the
// platform gives none; *call names the call that made the child (or failed to).
pid_t fork_with_pidfd(int* pidfd, const char** call) {
  *pidfd = -1;
  *call = "clone";
#if ZFA_HAVE_PIDFD
  CloneArgs args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
  args.exit_signal = SIGCHLD;
  long r = syscall(SYS_clone3, &args, sizeof args);
  if (r >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<pid_t>(r);
#if defined(__x86_64__) || defined(__aarch64__)
  // clone3 refused (a system-call filter, or a kernel before it): clone, which puts the
  // descriptor where its parent_tid argument points (the third on these machines).
  r = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, pidfd, nullptr, nullptr);
  if (r >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL)) {
    return static_cast<pid_t>(r);
  }
#endif
  *pidfd = -1;
#endif
  *call = "fork";
  return fork();
}

// What the child reports over its pipe when it cannot run the helper.
struct ChildFailure {
  int step;  // one of the steps below
  int error;
  uint32_t piece = 0;  // kConfineStep: the piece that failed; kAppliedStep: the pieces in force
};
constexpr int kPlaceStep = 0;
constexpr int kExecStep = 1;
constexpr int kConfineStep = 2;
constexpr int kAppliedStep = 3;  // not a failure: what confinement put in force

// Confinement, last before exec; what is in force is reported, a piece that failed ends the child.
void confine_child(int report, const Confiner* confiner) {
#if defined(__linux__)
  if (confiner == nullptr) return;
  int error = 0;
  uint32_t applied = 0;
  const uint32_t failed = confiner->apply(&error, &applied);
  ChildFailure f = failed != 0 ? ChildFailure{kConfineStep, error, failed}
                               : ChildFailure{kAppliedStep, 0, applied};
  (void)!::write(report, &f, sizeof f);
  if (failed != 0) _exit(127);
#else
  (void)report;
  (void)confiner;
#endif
}

// The child's side of fork_exec: its descriptors placed, the caller's work, then the program.
// Async-signal-safe calls only.
[[noreturn]] void run_child(int report, char* const* args, const std::vector<OwnedFd>& lifted,
                            const std::vector<ChildProcess::Inherit>& inherit, int limit,
                            const std::function<void()>& before_exec, const Confiner* confiner) {
  for (size_t i = 0; i < inherit.size(); ++i) {
    if (dup2(lifted[i].get(), inherit[i].as) < 0) {
      ChildFailure f{kPlaceStep, errno};
      (void)!::write(report, &f, sizeof f);
      _exit(127);
    }
  }
  close_others_at_exec(inherit, limit);
  if (before_exec) before_exec();
  confine_child(report, confiner);
  execv(args[0], args);
  ChildFailure f{kExecStep, errno};
  (void)!::write(report, &f, sizeof f);
  _exit(127);
}

// Fork and exec, with the caller's work in between; a failure in the child comes back over a
// pipe.
ChildProcess fork_exec(const std::vector<std::string>& argv, const std::vector<OwnedFd>& lifted,
                       const std::vector<ChildProcess::Inherit>& inherit,
                       const std::function<void()>& before_exec, const Confiner* confiner,
                       uint32_t* applied) {
  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) throw_start_error(errno, "pipe");
  OwnedFd report_read(report_fds[0]), report_write(report_fds[1]);
  std::vector<char*> args = c_argv(argv);
  const long open_max = sysconf(_SC_OPEN_MAX);
  const int limit = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20);
  int pidfd = -1;
  const char* call = nullptr;
  const pid_t pid = fork_with_pidfd(&pidfd, &call);
  if (pid < 0) throw_start_error(errno, call);
  if (pid == 0) {
    run_child(report_write.get(), args.data(), lifted, inherit, limit, before_exec, confiner);
  }
  ChildProcess child(pid, OwnedFd(pidfd));
  report_write.reset();
  ChildFailure f{};
  for (;;) {
    ssize_t n;
    while ((n = ::read(report_read.get(), &f, sizeof f)) < 0 && errno == EINTR) {
    }
    if (n != sizeof f) return child;
    if (f.step != kAppliedStep) break;
    if (applied != nullptr) *applied = f.piece;
  }
  child.wait();
  if (f.step == kPlaceStep) throw_start_error(f.error, "dup2");
#if defined(__linux__)
  if (f.step == kConfineStep) {
    throw_errno(f.error, std::string("cannot confine the helper: ") + Confiner::name(f.piece));
  }
#endif
  throw_errno(f.error, "cannot start the helper '" + argv[0] + "'");
}

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    s.signaled = true;
    s.signal = info.si_status;
  }
  return s;
}

// The child has ended and was reaped, but not by us: by the system when the parent ignores
// SIGCHLD, else by another wait of the parent's (one for any child).
ExitStatus reaped_elsewhere() {
  ExitStatus s;
  s.reaped_unseen = true;
  struct sigaction sa {};
  const bool system_reaps = sigaction(SIGCHLD, nullptr, &sa) == 0 &&
                            ((sa.sa_flags & SA_NOCLDWAIT) != 0 ||
                             ((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN));
  s.reaped_by_other_wait = !system_reaps;
  return s;
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::vector<Inherit>& inherit,
                                 const std::function<void()>& before_exec, const Confiner* confiner,
                                 uint32_t* applied) {
  std::vector<OwnedFd> lifted = lift_above_targets(inherit);
#if ZFA_HAVE_SPAWN_CLOSEFROM
  if (!before_exec && confiner == nullptr) return spawn(argv, lifted, inherit);
#endif
  return fork_exec(argv, lifted, inherit, before_exec, confiner, applied);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (exists() && !status_) kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, {});
    killed_ = std::exchange(other.killed_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (exists() && !status_) kill_and_reap();
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  for (;;) {
#if ZFA_HAVE_PIDFD
    if (pidfd_) {
      siginfo_t info{};
      if (waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | (block ? 0 : WNOHANG)) == 0) {
        if (info.si_pid == 0) return false;
        status_ = from_siginfo(info);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EINVAL) {
        // A kernel that gives process descriptors but cannot wait on them (5.3): by the id.
        pidfd_.reset();
        continue;
      }
      // ECHILD: reaped by someone else; the descriptor still names the child alone.
      status_ = reaped_elsewhere();
      return true;
    }
#endif
    int ws = 0;
    pid_t r = waitpid(pid_, &ws, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(ws);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: reaped by someone else (after it ended: a blocking waitpid waits for that).
    status_ = reaped_elsewhere();
    return true;
  }
}

void ChildProcess::nap(std::chrono::milliseconds left) const {
#if ZFA_HAVE_PIDFD
  // A process descriptor turns readable when the child ends.
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    return;
  }
#endif
  (void)left;
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

ExitStatus ChildProcess::wait() {
  reap(true);
  return *status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (reap(false)) return status_;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    nap(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

ExitStatus ChildProcess::kill_and_reap() {
  if (!reap(false)) {
#if ZFA_HAVE_PIDFD
    if (pidfd_) {
      killed_ = syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
    } else
#endif
    {
      killed_ = ::kill(pid_, SIGKILL) == 0;
    }
    reap(true);
  }
  return *status_;
}

}  // namespace zfa::internal
