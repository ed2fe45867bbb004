// libFuzzer target: arbitrary byte streams through the helper's real request loop, codec and
// handlers, in process and confined (jail.h). The input is the request descriptor (a memfd: always
// ready, its end of file ends the loop) and a pipe drained by a collector thread is the reply
// descriptor. Each input must end with the exit status, the bytes consumed and the replies that
// the protocol prescribes for it (stream_check.h); anything else aborts, and libFuzzer keeps the
// input as a crash.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "identity.h"
#include "jail.h"
#include "loop.h"
#include "stream_check.h"

using namespace zfa::fuzz;

namespace {

int request_fd = -1;
std::vector<gid_t> start_groups;

[[noreturn]] void report(const std::string& what) {
  std::fprintf(stderr, "zfa fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// --- reply collection ---------------------------------------------------------------------

// Keeps every reply's header and the head of its payload: enough for any status record, name or
// link content, but not the data of reads, which can reach 10 MiB each.
constexpr size_t kKeepPayload = 64 * 1024;
constexpr size_t kKeepReadPayload = zfa::kStatusSize + 4;

void collect(int fd, std::vector<SeenReply>* out) {
  unsigned char header[zfa::kHeaderSize];
  size_t header_have = 0;
  uint64_t payload_left = 0;
  std::vector<unsigned char> chunk(1 << 16);
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      if (payload_left == 0 && header_have < sizeof header) {
        header[header_have++] = chunk[i++];
        if (header_have < sizeof header) continue;
        SeenReply r;
        std::memcpy(&r.length, header, 4);
        std::memcpy(&r.code, header + 4, 4);
        out->push_back(r);
        payload_left = r.length;
        header_have = payload_left == 0 ? 0 : header_have;
        continue;
      }
      SeenReply& r = out->back();
      size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left, n - i));
      size_t keep =
          r.code == zfa::REQ_READ || r.code == zfa::REQ_PREAD ? kKeepReadPayload : kKeepPayload;
      if (r.kept.size() < keep)
        r.kept.append(reinterpret_cast<char*>(chunk.data() + i),
                      std::min(take, keep - r.kept.size()));
      i += take;
      payload_left -= take;
      if (payload_left == 0) header_have = 0;
    }
  }
  if (header_have != 0 || payload_left != 0) out->push_back(SeenReply{0, 0xffffffff, "torn"});
}

// --- process state around one input -------------------------------------------------------

int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) report("cannot list /proc/self/fd");
  int n = 0;
  while (readdir(d) != nullptr)
    ++n;
  closedir(d);
  return n;
}

// What the loop leaves behind is the process's from here on: close it and return to the start
// identity, and check that the helper changed nothing it must never change.
void release(HelperState& s) {
  if (s.current_dir != nullptr) closedir(s.current_dir);
  if (s.current_fd >= 0) close(s.current_fd);
  if (seteuid(0) != 0 || setegid(0) != 0 ||
      setgroups(start_groups.size(), start_groups.data()) != 0)
    report("cannot return to the start identity");
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  if (ru != 0 || su != 0 || rg != 0 || sg != 0) report("the helper changed its real or saved ids");
  struct stat cwd, root;
  if (stat(".", &cwd) != 0 || stat("/", &root) != 0 || cwd.st_ino != root.st_ino)
    report("the helper changed its working directory");
  mode_t mask = umask(022);
  if (mask != 022) report("the helper changed its file-creation mask");
}

// --- crash paths --------------------------------------------------------------------------

// A crash inside an input must leave the jail before libFuzzer writes the artifact.
struct sigaction previous[NSIG];

void leave_then_forward(int sig, siginfo_t* info, void* context) {
  jail_leave();
  const struct sigaction& p = previous[sig];
  if (p.sa_flags & SA_SIGINFO)
    p.sa_sigaction(sig, info, context);
  else
    p.sa_handler(sig);
}

// Runs once libFuzzer has installed its handlers, so that ours run first and then forward.
void chain_crash_handlers() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig :
       {SIGALRM, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
    struct sigaction old;
    sigaction(sig, nullptr, &old);
    bool is_function = (old.sa_flags & SA_SIGINFO)
                           ? old.sa_sigaction != nullptr
                           : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (!is_function) continue;
    previous[sig] = old;
    struct sigaction ours = old;
    ours.sa_flags |= SA_SIGINFO;
    ours.sa_sigaction = leave_then_forward;
    sigaction(sig, &ours, nullptr);
  }
}

}  // namespace

// The sanitizers report through these hooks before they print a stack or end the process.
extern "C" void __asan_on_error() {
  jail_leave();
}

extern "C" void __sanitizer_report_error_summary(const char* summary) {
  jail_leave();
  std::fprintf(stderr, "%s\n", summary);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jail_prepare();
  request_fd = memfd_create("zfa-fuzz-requests", MFD_CLOEXEC);
  if (request_fd < 0) report("memfd_create failed");
  start_groups.resize(getgroups(0, nullptr));
  getgroups(start_groups.size(), start_groups.data());
  umask(022);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chain_crash_handlers();
  const StreamPlan plan = plan_stream(data, size);
  if (ftruncate(request_fd, 0) != 0 ||
      pwrite(request_fd, data, plan.fed, 0) != static_cast<ssize_t>(plan.fed) ||
      lseek(request_fd, 0, SEEK_SET) != 0)
    report("cannot stage the input");

  const int descriptors = open_descriptors();
  int reply[2];
  if (pipe2(reply, O_CLOEXEC) != 0) report("pipe2 failed");
  fcntl(reply[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<SeenReply> replies;
  std::thread collector(collect, reply[0], &replies);

  jail_enter();
  HelperState s;
  s.request_fd = request_fd;
  s.reply_fd = reply[1];
  s.start_uid = getuid();
  s.start_gid = getgid();
  save_start_groups(s);
  const int status = serve(s);
  release(s);
  jail_leave();

  close(reply[1]);
  collector.join();
  close(reply[0]);
  const off_t consumed = lseek(request_fd, 0, SEEK_CUR);

  if (status != plan.status)
    report("exit status " + std::to_string(status) + ", expected " + std::to_string(plan.status));
  if (consumed != static_cast<off_t>(plan.consumed))
    report("consumed " + std::to_string(consumed) + " request bytes, expected " +
           std::to_string(plan.consumed));
  std::string problem = check_replies(data, plan, replies);
  if (!problem.empty()) report(problem);
  if (open_descriptors() != descriptors) report("descriptors leaked by the request stream");
  return 0;
}
