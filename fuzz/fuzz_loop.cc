// SPDX-License-Identifier: MIT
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
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
uint64_t inputs_run = 0;
uint64_t requests_answered = 0;

void print_totals() {
  std::fprintf(stderr, "zfa fuzz totals: %llu inputs, %llu requests answered\n",
               static_cast<unsigned long long>(inputs_run),
               static_cast<unsigned long long>(requests_answered));
}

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
  static unsigned char chunk[1 << 16];  // one collector runs at a time
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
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
        r.kept.append(reinterpret_cast<char*>(chunk + i), std::min(take, keep - r.kept.size()));
      i += take;
      payload_left -= take;
      if (payload_left == 0) header_have = 0;
    }
  }
  if (header_have != 0 || payload_left != 0) out->push_back(SeenReply{0, 0xffffffff, "torn"});
}

// One collector thread for the whole run: a thread per input costs more than most inputs.
struct CollectorJob {
  std::mutex lock;
  std::condition_variable changed;
  int fd = -1;  // set by the fuzzing thread, -1 again when the replies are in
  std::vector<SeenReply>* out = nullptr;
};
CollectorJob& job = *new CollectorJob;  // never destroyed: its thread waits on it at exit

void collector_thread() {
  for (;;) {
    std::unique_lock<std::mutex> g(job.lock);
    job.changed.wait(g, [] { return job.fd >= 0; });
    int fd = job.fd;
    std::vector<SeenReply>* out = job.out;
    g.unlock();
    collect(fd, out);
    g.lock();
    job.fd = -1;
    job.changed.notify_all();
  }
}

void start_collecting(int fd, std::vector<SeenReply>* out) {
  std::lock_guard<std::mutex> g(job.lock);
  job.fd = fd;
  job.out = out;
  job.changed.notify_all();
}

void await_collected() {
  std::unique_lock<std::mutex> g(job.lock);
  job.changed.wait(g, [] { return job.fd < 0; });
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
  // Each of these calls stops every thread of the process: make them only when needed.
  if (geteuid() != 0 && seteuid(0) != 0) report("cannot return to the start user");
  if (getegid() != 0 && setegid(0) != 0) report("cannot return to the start group");
  std::vector<gid_t> groups(getgroups(0, nullptr));
  getgroups(groups.size(), groups.data());
  if (groups != start_groups && setgroups(start_groups.size(), start_groups.data()) != 0)
    report("cannot return to the start groups");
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

// A crash inside an input must leave the jail before libFuzzer writes the artifact. Only the
// signals that end the process are chained: libFuzzer also uses SIGALRM (its timer) and SIGUSR1/2
// (graceful exit) and returns from those, and the input must never go on outside the jail.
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
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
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

// A hang inside the jail cannot be written out by libFuzzer's timeout handler, which then runs
// confined. This thread has a root and working directory of its own (unshare(CLONE_FS)), taken
// before any input ran, so it always sees the real file system: it saves an input that has run
// for too long as "slow-<pid>" beside the artifacts and leaves the rest to libFuzzer's timeout.
constexpr int kSlowSeconds = 20;
std::string artifact_prefix = "./";
std::mutex running_lock;
std::vector<uint8_t> running;
std::atomic<int64_t> running_since{0};  // steady seconds, 0 when no input runs

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<bool> watchdog_ready{false};

void watch() {
  if (unshare(CLONE_FS) != 0) report("unshare(CLONE_FS) failed for the watchdog");
  watchdog_ready = true;
  bool saved = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int64_t since = running_since;
    if (since == 0) {
      saved = false;
      continue;
    }
    if (saved || now_seconds() - since < kSlowSeconds) continue;
    std::lock_guard<std::mutex> g(running_lock);
    std::string path = artifact_prefix + "slow-" + std::to_string(getpid());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, running.data(), running.size());
      close(fd);
    }
    std::fprintf(stderr, "zfa fuzz: an input has run for %d s; saved as %s\n", kSlowSeconds,
                 path.c_str());
    saved = true;
  }
}

void note_running(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> g(running_lock);
  running.assign(data, data + size);
  running_since = now_seconds();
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

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* flag = "-artifact_prefix=";
    if (std::strncmp((*argv)[i], flag, std::strlen(flag)) == 0)
      artifact_prefix = (*argv)[i] + std::strlen(flag);
  }
  jail_prepare();
  std::thread(watch).detach();
  std::thread(collector_thread).detach();
  while (!watchdog_ready)  // its view of the file system must be taken outside the jail
    std::this_thread::yield();
  request_fd = memfd_create("zfa-fuzz-requests", MFD_CLOEXEC);
  if (request_fd < 0) report("memfd_create failed");
  start_groups.resize(getgroups(0, nullptr));
  getgroups(start_groups.size(), start_groups.data());
  umask(022);
  std::atexit(print_totals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chain_crash_handlers();
  note_running(data, size);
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
  start_collecting(reply[0], &replies);

  jail_enter();
  // One transfer buffer for every input: taking 10 MiB from the allocator per input would cost
  // more than most inputs' requests.
  static TransferBuffer spare_filebuf = make_transfer_buffer();
  HelperState s{.filebuf = std::move(spare_filebuf)};
  s.channel.request_fd = request_fd;
  s.channel.reply_fd = reply[1];
  s.start_uid = getuid();
  s.start_gid = getgid();
  save_start_groups(s);
  const int status = serve(s);
  release(s);
  spare_filebuf = std::move(s.filebuf);
  jail_leave();

  close(reply[1]);
  await_collected();
  close(reply[0]);
  const off_t consumed = lseek(request_fd, 0, SEEK_CUR);
  running_since = 0;

  if (status != plan.status)
    report("exit status " + std::to_string(status) + ", expected " + std::to_string(plan.status));
  if (consumed != static_cast<off_t>(plan.consumed))
    report("consumed " + std::to_string(consumed) + " request bytes, expected " +
           std::to_string(plan.consumed));
  std::string problem = check_replies(data, plan, replies);
  if (!problem.empty()) report(problem);
  if (open_descriptors() != descriptors) report("descriptors leaked by the request stream");
  ++inputs_run;
  requests_answered += replies.size();
  return 0;
}
