// SPDX-License-Identifier: MIT
// Each helper reports itself, from the child before the helper program runs, with a process
// descriptor sent over a socket that zfa holds: a descriptor names that process alone, so a
// report that outlives its helper can never end another process that got the same id. The
// library starts helpers of its own (a walk's) with zfa's Options, so they report themselves
// too, though zfa never sees them start.
#include "started_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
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

#include "args.h"
#include "diagnostics.h"
#include "quote.h"

extern char** environ;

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

// What the handler needs to remove a file left behind, made ready before: the helper program,
// the requests (the switch to the identity that made the file, then its unlink), and the
// message that names the file where the removal fails. `left_behind` is set once they are.
constexpr size_t kMostBytes = PATH_MAX + 512;
char helper_program[PATH_MAX];
char removal[kMostBytes];
size_t removal_size = 0;
char left_message[kMostBytes];
size_t left_message_size = 0;
volatile sig_atomic_t left_behind = 0;
// How long the handler's helper may take to answer both requests.
constexpr int kRemovalMs = 2000;

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads one plain reply (16 bytes) within the time left; true when it says success.
bool plain_success(int fd) {
  char reply[16];
  size_t have = 0;
  while (have < sizeof reply) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kRemovalMs) <= 0) return false;
    const ssize_t k = ::read(fd, reply + have, sizeof reply - have);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    have += static_cast<size_t>(k);
  }
  int32_t result = -1, error = -1;
  std::memcpy(&result, reply + 8, 4);
  std::memcpy(&error, reply + 12, 4);
  return result == 0 && (error == 0 || error == ENOENT);
}

// In the handler: a helper of its own (by vfork and exec, with the two channels as 3 and 4)
// makes the switch and the unlink. Only async-signal-safe calls.
bool remove_left_behind() {
  int req[2], rep[2];
  if (::pipe(req) != 0) return false;
  if (::pipe(rep) != 0) {
    ::close(req[0]);
    ::close(req[1]);
    return false;
  }
  char three[] = "3", four[] = "4";
  char* argv[] = {helper_program, three, four, nullptr};
  const pid_t pid = ::vfork();
  if (pid == 0) {
    if (::dup2(req[0], 3) < 0 || ::dup2(rep[1], 4) < 0) ::_exit(127);
    ::execve(helper_program, argv, environ);
    ::_exit(127);
  }
  ::close(req[0]);
  ::close(rep[1]);
  bool removed = false;
  if (pid > 0) {
    removed =
        write_all(req[1], removal, removal_size) && plain_success(rep[0]) && plain_success(rep[0]);
  }
  ::close(req[1]);
  ::close(rep[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return removed;
}

// First what zfa would leave half made, then every helper: SIGKILL ends a helper at once,
// whatever identity it has taken; then it is reaped and zfa ends by the same signal, as it
// would have without the handler. Only async-signal-safe calls.
extern "C" void end_with_helpers(int signal) {
  if (left_behind && !remove_left_behind()) (void)write_all(2, left_message, left_message_size);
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

void leave_nothing_behind(const std::string& path, const Identity& made_by) {
  left_behind = 0;
  const std::string requests = Request(REQ_SET_IDENTITY).u32(made_by.uid).u32(made_by.gid).bytes() +
                               Request(REQ_UNLINK).field(path).bytes();
  const std::string message = "zfa: cannot remove the partial copy " + quote(path) + "\n";
  if (requests.size() > sizeof removal || message.size() > sizeof left_message) return;
  std::memcpy(removal, requests.data(), requests.size());
  removal_size = requests.size();
  std::memcpy(left_message, message.data(), message.size());
  left_message_size = message.size();
  left_behind = 1;
}

void nothing_left_behind() {
  left_behind = 0;
}

void end_helpers_on_signals(const std::string& program) {
  if (program.size() < sizeof helper_program) {
    std::memcpy(helper_program, program.c_str(), program.size() + 1);
  }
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
