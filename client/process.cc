// SPDX-License-Identifier: MIT
#include "process.h"

#include <errno.h>
#include <fcntl.h>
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

#include <algorithm>
#include <system_error>

#include "fd.h"

#if ZFA_HAVE_SPAWN_CLOSEFROM
extern char** environ;
#endif

namespace zfa::internal {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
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
    if (copy < 0) throw_errno(errno, "cannot start the helper: fcntl");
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
// Only where the child can be made to close every descriptor above the channels: without that
// it would inherit the parent's descriptors that lack close-on-exec.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<OwnedFd>& lifted,
            const std::vector<ChildProcess::Inherit>& inherit) {
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) throw_errno(e, "posix_spawn");
  int e = 0;
  for (size_t i = 0; i < inherit.size() && e == 0; ++i)
    e = posix_spawn_file_actions_adddup2(&actions, lifted[i].get(), inherit[i].as);
  for (int fd = 3; fd < highest_target(inherit) && e == 0; ++fd)
    if (!is_target(fd, inherit) && fcntl(fd, F_GETFD) >= 0)
      e = posix_spawn_file_actions_addclose(&actions, fd);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, highest_target(inherit) + 1);
  pid_t pid = -1;
  std::vector<char*> args = c_argv(argv);
  if (e == 0) e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) throw_errno(e, ("cannot start the helper '" + argv[0] + "'").c_str());
  return pid;
}
#endif

// fork and exec, with the caller's work in between; an exec failure comes back over a pipe.
pid_t fork_exec(const std::vector<std::string>& argv, const std::vector<OwnedFd>& lifted,
                const std::vector<ChildProcess::Inherit>& inherit,
                const std::function<void()>& before_exec) {
  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) throw_errno(errno, "cannot start the helper: pipe");
  OwnedFd report_read(report_fds[0]), report_write(report_fds[1]);
  std::vector<char*> args = c_argv(argv);
  const long open_max = sysconf(_SC_OPEN_MAX);
  const int limit = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20);
  pid_t pid = fork();
  if (pid < 0) throw_errno(errno, "cannot start the helper: fork");
  if (pid == 0) {
    for (size_t i = 0; i < inherit.size(); ++i) {
      if (dup2(lifted[i].get(), inherit[i].as) < 0) {
        int err = errno;
        (void)!::write(report_write.get(), &err, sizeof err);
        _exit(127);
      }
    }
    close_others_at_exec(inherit, limit);
    before_exec();
    execv(args[0], args.data());
    int err = errno;
    (void)!::write(report_write.get(), &err, sizeof err);
    _exit(127);
  }
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof child_errno) {
    int ws;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    throw_errno(child_errno, ("cannot start the helper '" + argv[0] + "'").c_str());
  }
  return pid;
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::vector<Inherit>& inherit,
                                 const std::function<void()>& before_exec) {
  std::vector<OwnedFd> lifted = lift_above_targets(inherit);
#if ZFA_HAVE_SPAWN_CLOSEFROM
  if (!before_exec) return ChildProcess(spawn(argv, lifted, inherit));
#endif
  if (!before_exec) return ChildProcess(fork_exec(argv, lifted, inherit, [] {}));
  return ChildProcess(fork_exec(argv, lifted, inherit, before_exec));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (exists() && !status_) kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, {});
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (exists() && !status_) kill_and_reap();
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int ws = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &ws, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(ws);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: the parent ignores SIGCHLD and the system reaped the child (after it ended: a
    // blocking waitpid waits for that). No other error can come for our own child.
    ExitStatus unseen;
    unseen.reaped_unseen = true;
    status_ = unseen;
    return true;
  }
}

ExitStatus ChildProcess::wait() {
  reap(true);
  return *status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (reap(false)) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

ExitStatus ChildProcess::kill_and_reap() {
  if (!reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  return *status_;
}

}  // namespace zfa::internal
