// SPDX-License-Identifier: MIT
// Each helper reports itself, from the child before the helper program runs, with a process
// descriptor sent over a socket that zfa holds: a descriptor names that process alone, so a
// report that outlives its helper can never end another process that got the same id. The
// library starts helpers of its own (a walk's) with zfa's Options, so they report themselves
// too, though zfa never sees them start.
#include "started_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace zfa::cli {

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal) && defined(SYS_waitid)

namespace {

// The two ends of one socket pair: a helper reports on the first, zfa reads the second. Above
// the numbers that the child's channels take before it reports, which would replace them.
int reports[2] = {-1, -1};
constexpr int kLowestReportFd = 16;
// The reports of helpers that are still there, taken out and put back by each new helper, so
// that the reports of helpers that have ended do not pile up.
constexpr int kMostKept = 64;
// waitid's P_PIDFD, which older C libraries do not name.
constexpr int kByProcessDescriptor = 3;

// One byte with room for one descriptor beside it: what each report is.
struct OneDescriptor {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  OneDescriptor() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  OneDescriptor(const OneDescriptor&) = delete;
  OneDescriptor& operator=(const OneDescriptor&) = delete;
};

bool send_descriptor(int fd) {
  OneDescriptor one;
  msghdr& message = one.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(reports[0], &message, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

// The next reported process descriptor; -1 when none is waiting.
int next_report() {
  for (;;) {
    OneDescriptor one;
    msghdr& message = one.message;
    const ssize_t n = ::recvmsg(reports[1], &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      return fd;
    }
  }
}

int open_self() {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(::syscall(SYS_getpid)), 0));
}

bool still_there(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// A descriptor moved to kLowestReportFd or above.
int lifted(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestReportFd);
  ::close(fd);
  return high;
}

}  // namespace

bool open_started_helpers() {
  const int probe = open_self();
  if (probe < 0) return false;  // no process descriptors here
  ::close(probe);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return false;
  }
  reports[0] = lifted(fds[0]);
  reports[1] = lifted(fds[1]);
  if (reports[0] >= 0 && reports[1] >= 0) return true;
  for (int& fd : reports) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return false;
}

void report_started_helper() {
  if (reports[0] < 0) return;
  int kept[kMostKept];
  int count = 0;
  for (int fd; (fd = next_report()) >= 0;) {
    if (count < kMostKept && still_there(fd)) {
      kept[count++] = fd;
    } else {
      ::close(fd);
    }
  }
  for (int i = 0; i < count; ++i) {
    send_descriptor(kept[i]);
    ::close(kept[i]);
  }
  if (const int self = open_self(); self >= 0) {
    send_descriptor(self);
    ::close(self);
  }
}

void end_started_helpers() {
  if (reports[1] < 0) return;
  for (int fd; (fd = next_report()) >= 0;) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::syscall(SYS_waitid, kByProcessDescriptor, fd, &info, WEXITED, nullptr) < 0 &&
           errno == EINTR) {
    }
  }
}

#else  // no process descriptors: only the helpers watched by id are ended

bool open_started_helpers() {
  return false;
}
void report_started_helper() {}
void end_started_helpers() {}

#endif

namespace {

// The helpers that zfa owns, by id: ended by the handler where no process descriptor reported
// them, and reaped by it either way.
constexpr int kWatchedHelpers = 4;
volatile sig_atomic_t watched[kWatchedHelpers] = {};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void watch(pid_t pid) {
  for (auto& slot : watched) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
}

void unwatch(pid_t pid) {
  for (auto& slot : watched)
    if (slot == pid) slot = 0;
}

// SIGKILL ends a helper at once, whatever identity it has taken; then it is reaped and zfa ends
// by the same signal, as it would have without the handler. Only async-signal-safe calls.
extern "C" void end_with_helpers(int signal) {
  for (int i = 0; i < kWatchedHelpers; ++i)
    if (watched[i] > 0) ::kill(static_cast<pid_t>(watched[i]), SIGKILL);
  end_started_helpers();
  for (int i = 0; i < kWatchedHelpers; ++i) {
    if (watched[i] <= 0) continue;
    while (::waitpid(static_cast<pid_t>(watched[i]), nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // Blocked while the handler runs, the signal ends the process as soon as it returns.
  ::raise(signal);
}

}  // namespace

void end_helpers_on_signals() {
  for (int signal : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = end_with_helpers;
    sigemptyset(&handler.sa_mask);
    for (int other : kEndingSignals)
      sigaddset(&handler.sa_mask, other);
    sigaction(signal, &handler, nullptr);
  }
}

OwnedHelper::OwnedHelper(Helper helper) : Helper(std::move(helper)), watched_(pid()) {
  watch(watched_);
}

OwnedHelper::OwnedHelper(OwnedHelper&& other) noexcept
    : Helper(std::move(other)), watched_(std::exchange(other.watched_, -1)) {}

// Reaped before it stops being watched: a signal meanwhile still ends it.
OwnedHelper::~OwnedHelper() {
  if (watched_ <= 0) return;
  try {
    close_requests();
    if (!wait_for(kEndingGrace)) kill();
  } catch (...) {
    // A conversation that failed has ended its helper already.
  }
  unwatch(watched_);
}

std::optional<OwnedHelper> second_helper(Session& session) {
  try {
    return OwnedHelper(session.helper->sibling());
  } catch (const std::system_error& e) {
    // A helper that cannot be started is the run's failure; one that refuses the identity that
    // the first one took is this command's.
    if (std::string_view(e.what()).starts_with("cannot start the helper")) throw;
    complain("cannot switch a second helper to the identity in force", e.code().value());
    return std::nullopt;
  }
}

}  // namespace zfa::cli
