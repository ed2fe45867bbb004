// SPDX-License-Identifier: MIT
// Faults from the platform and from the parent: full devices, exhausted descriptors, file-size
// and memory limits, a parent that stops reading replies, and a helper stopped and continued
// mid-transfer. Each must end in a reply that says what happened, or in the exit status the
// protocol names, and never in lost or misplaced data.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "file_util.h"
#include "harness.h"
#include "refused_calls.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

Helper start_with(std::function<void()> before_exec) {
  Options o = helper_options();
  o.before_exec = std::move(before_exec);
  return start_helper(o);
}

TEST(FullDevice, EveryWayOfWritingAnswersEnospc) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir t;
  write_file(t / "src", random_bytes(100000, 1));
  Helper h = start_helper();
  ASSERT_TRUE(h.open("/dev/full", O_WRONLY).ok());

  Status w = h.write("abc");
  EXPECT_EQ(w.result, -1);
  EXPECT_EQ(w.error, ENOSPC);

  Status pw = h.pwrite(0, "abc");
  EXPECT_EQ(pw.result, -1);
  EXPECT_EQ(pw.error, ENOSPC);

  PositionReply x = h.extend(1 << 20);
  EXPECT_EQ(x.result, ENOSPC);
  EXPECT_EQ(x.error, ENOSPC);
  EXPECT_EQ(x.position, 0);  // the device's end never moved

  Status c = h.copy(t / "src", "/dev/full", 0644);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, ENOSPC);

  h.echo();  // the helper goes on serving
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

// A snapshot of every path below a directory, with each regular file's content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_symlink()        ? "-> " + fs::read_symlink(e.path()).string()
               : e.is_regular_file() ? read_file(e.path())
                                     : "dir";
  }
  return out;
}

TEST(DescriptorLimit, DeepTreeRemovalStopsWithEmfileAndTouchesNothingOutside) {
  TempDir t;
  fs::create_directories(t / "outside/inner");
  write_file(t / "outside/keep", "keep");
  write_file(t / "outside/inner/keep", "keep too");
  const auto outside_before = snapshot(t / "outside");

  // Forty levels, each with a file, a link to the outside directory and one to a file there.
  fs::path level = t / "tree";
  for (int i = 0; i < 40; ++i) {
    level /= "level" + std::to_string(i);
    fs::create_directories(level);
    write_file(level / "file", "x");
    fs::create_directory_symlink(t / "outside", level / "out");
    fs::create_symlink(t / "outside/keep", level / "keep");
  }

  Helper h = start_with([] { limit(RLIMIT_NOFILE, 16); });
  Status s = h.rmdir_tree(t / "tree");
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.error, EMFILE);
  EXPECT_TRUE(fs::exists(t / "tree"));  // the walk stopped; the top stays
  EXPECT_EQ(snapshot(t / "outside"), outside_before);
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

// A tree far deeper than a small stack could hold frames for: the walk keeps its levels on the
// heap, so the depth costs descriptors and memory, never stack.
TEST(StackLimit, DeepTreeIsRemovedUnderASmallStack) {
  constexpr int kLevels = 6000;
  constexpr rlim_t kDescriptors = kLevels + 100;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_max != RLIM_INFINITY && nofile.rlim_max < kDescriptors)
    GTEST_SKIP() << "the descriptor limit cannot hold one descriptor per level";
  TempDir t;
  fs::create_directory(t / "deep");
  int fd = open((t / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  Helper h = start_with([] {
    limit(RLIMIT_STACK, 128 << 10);
    limit(RLIMIT_NOFILE, kDescriptors);
  });
  Status s = h.rmdir_tree(t / "deep");
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.error, 0);
  EXPECT_FALSE(fs::exists(t / "deep"));
  h.echo();
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

TEST(FileSizeLimit, ExtendAndCopyStopAtTheLimitWithEfbig) {
  constexpr rlim_t kLimit = 1 << 20;
  TempDir t;
  const std::string source = random_bytes(3 * kLimit, 2);
  write_file(t / "src", source);
  Helper h = start_with([] {
    set_disposition(SIGXFSZ, SIG_IGN);
    limit(RLIMIT_FSIZE, kLimit);
  });

  ASSERT_TRUE(h.open(t / "grown", O_RDWR | O_CREAT, 0600).ok());
  PositionReply x = h.extend(3 * kLimit);
  EXPECT_EQ(x.result, EFBIG);
  EXPECT_EQ(x.error, EFBIG);
  EXPECT_EQ(x.position, static_cast<int64_t>(kLimit));
  EXPECT_EQ(read_file(t / "grown"), std::string(kLimit, '\xff'));

  Status c = h.copy(t / "src", t / "copy", 0600);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, EFBIG);
  EXPECT_EQ(read_file(t / "copy"), source.substr(0, kLimit));  // what fit, in order

  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

// The helper's replies go to a pipe whose reading end the test closes before the first reply.
TEST(ClosedReplyChannel, SigpipeKillsByDefaultAndEndsWith255WhenIgnored) {
  struct Case {
    void (*disposition)(int);
    ExitStatus expected;
  };
  ExitStatus killed;
  killed.signaled = true;
  killed.signal = SIGPIPE;
  for (const Case& c : {Case{SIG_DFL, killed}, Case{SIG_IGN, exited(255)}}) {
    SCOPED_TRACE(c.disposition == SIG_DFL ? "SIGPIPE at its default" : "SIGPIPE ignored");
    int replies[2];
    ASSERT_EQ(pipe2(replies, O_CLOEXEC), 0);
    // Out of the way of the numbers that the child gives the helper's own channels.
    const int writer = fcntl(replies[1], F_DUPFD_CLOEXEC, 64);
    ASSERT_GE(writer, 64);
    close(replies[1]);
    Options o = helper_options();
    o.args = std::vector<std::string>{"3", "5"};
    void (*disposition)(int) = c.disposition;
    o.before_exec = [writer, disposition] {
      dup2(writer, 5);
      set_disposition(SIGPIPE, disposition);
    };
    Helper h = start_helper(o);
    close(writer);
    close(replies[0]);  // no reader is left
    h.send(Request(REQ_ECHO));
    EXPECT_EQ(await_end(h).status, c.expected);
  }
}

// Stops and continues the helper, but only while the test has a request in flight, so that every
// stop lands in the middle of a transfer rather than between requests, however the machine's load
// stretches the test's own work between them. A cycle counts when the request was in flight both
// when the stop was sent and after the continue. The test runs rounds until enough have landed.
class StopContinue {
 public:
  explicit StopContinue(pid_t pid)
      : thread_([this, pid] {
          while (!quit_) {
            if (!in_flight_) {
              std::this_thread::sleep_for(std::chrono::microseconds(20));
              continue;
            }
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            kill(pid, SIGCONT);
            if (in_flight_) ++landed_;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        }) {}
  ~StopContinue() {
    quit_ = true;
    thread_.join();
  }
  // Marks a request as in flight for the length of fn.
  template <class Fn>
  auto during(Fn fn) {
    in_flight_ = true;
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{in_flight_};
    return fn();
  }
  int landed() const { return landed_; }

 private:
  std::atomic<bool> quit_{false}, in_flight_{false};
  std::atomic<int> landed_{0};
  std::thread thread_;
};

constexpr int kStopCycles = 300;
// Far more rounds than the stops need (a round of 10 MiB takes several of them), so that a test
// that never gets its stops in fails instead of running for ever.
constexpr int kMaxRounds = 20000;

TEST(StopAndContinue, LongWritesLandByteForByte) {
  TempDir t;
  Helper h = start_helper();
  const std::string chunk = random_bytes(kTransferLimit, 3);
  {
    StopContinue signals(h.pid());
    for (uint32_t round = 0; signals.landed() < kStopCycles || round < 2; ++round) {
      ASSERT_LT(round, static_cast<uint32_t>(kMaxRounds)) << signals.landed() << " stops landed";
      // Each round shifts the chunk, so that a stale or misplaced piece cannot pass.
      const std::string data = chunk.substr(round % 4096) + chunk.substr(0, round % 4096);
      ASSERT_TRUE(h.open(t / "out", O_WRONLY | O_CREAT | O_TRUNC, 0600).ok());
      Status w = signals.during([&] { return h.write(data); });
      ASSERT_EQ(w.result, static_cast<int32_t>(data.size()));
      ASSERT_TRUE(h.close().ok());
      ASSERT_TRUE(read_file(t / "out") == data) << "write " << round << " differs from its data";
    }
  }
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

TEST(StopAndContinue, LongCopiesLandByteForByte) {
  TempDir t;
  const std::string source = random_bytes(kTransferLimit + kTransferLimit / 5, 4);
  write_file(t / "src", source);
  Helper h = start_helper();
  {
    StopContinue signals(h.pid());
    for (int round = 0; signals.landed() < kStopCycles || round < 2; ++round) {
      ASSERT_LT(round, kMaxRounds) << signals.landed() << " stops landed";
      const std::string dest = t / ("copy" + std::to_string(round % 2));
      Status c = signals.during([&] { return h.copy(t / "src", dest, 0600); });
      ASSERT_TRUE(c.ok()) << c.result << " " << c.error;
      ASSERT_TRUE(read_file(dest) == source) << "copy " << round << " differs from its source";
    }
  }
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

// Wherever the no-wait flag is refused, the helper falls back to the portable path and keeps
// serving: the same replies, byte for byte, over pipes and over a socket.
TEST(RefusedNoWait, RequestsAndRepliesTakeThePortablePath) {
  TempDir t;
  const std::string data = random_bytes(3 << 20, 5);
  write_file(t / "data", data);
  for (Transport transport : {Transport::pipes, Transport::socket}) {
    for (int error : {ENOSYS, EPERM, EOPNOTSUPP, EINVAL}) {
      SCOPED_TRACE(std::string(transport == Transport::pipes ? "pipes" : "socket") +
                   ", refused with " + std::to_string(error));
      Options o = helper_options();
      o.transport = transport;
      o.before_exec = [error] { refuse_calls({__NR_pwritev2, __NR_preadv2}, error); };
      Helper h = start_helper(o);
      h.echo();
      ASSERT_TRUE(h.open(t / "data", O_RDONLY).ok());
      DataReply r = h.read(data.size());
      EXPECT_EQ(r.result, static_cast<int32_t>(data.size()));
      EXPECT_TRUE(r.data == data);
      EXPECT_EQ(h.stat(t / "missing").error, ENOENT);
      h.close_requests();
      EXPECT_EQ(await_end(h).status, exited(0));
    }
  }
}

// Standard error of a helper, kept in a file that the test reads afterwards.
class ErrorOutput {
 public:
  ErrorOutput() : dir_(), path_(dir_ / "stderr") {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
  }
  ~ErrorOutput() { close(fd_); }
  std::function<void()> redirect() const {
    return [fd = fd_] { dup2(fd, 2); };
  }
  std::string text() const { return read_file(path_); }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// A 255 MiB path whose platform part ("x/y", up to its zero byte) needs its parent made. The walk
// over it must not copy the field: the address-space limit holds the field as it grows (at most
// 128 + 255 MiB while its storage doubles), never the field twice. The request is answered, and
// nothing is printed.
TEST(MemoryLimit, WalkOverAHugeMkdirFieldTakesNoCopy) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs terabytes of address space";
  TempDir t;
  ErrorOutput err;
  std::function<void()> redirect = err.redirect();
  Helper h = start_with([redirect] {
    redirect();
    limit(RLIMIT_AS, 448u << 20);
  });
  const std::string path = t / "x/y" + std::string(1, '\0') + std::string(255u << 20, 'a');
  Reply r = h.call(Request(REQ_MKDIR_PARENTS).u16(0755).field(path));
  ASSERT_EQ(r.bytes().size(), 16u);
  EXPECT_EQ(r.payload, std::string(8, '\0'));  // result 0, error 0
  EXPECT_TRUE(fs::is_directory(t / "x/y"));
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
  EXPECT_EQ(err.text(), "");
}

// A header and a string count that announce close to 4 GiB, with 3 of its bytes sent: the string
// grows with the bytes that arrive, so the helper waits for the rest holding a few MiB, not 4 GiB.
// The address-space limit, far above what the helper needs, is far below what the count asks.
TEST(MemoryLimit, StringCountWithoutItsBytesCostsNoMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs terabytes of address space";
  Helper h = start_with([] { limit(RLIMIT_AS, 1u << 30); });
  h.send(Request(REQ_STAT).u32(0xffffffecu).force_length(0xfffffff0u));
  h.send_bytes("abc");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_FALSE(h.wait_for(std::chrono::milliseconds(0))) << "the helper did not wait for the bytes";
  EXPECT_LT(proc_status_value(h.pid(), "VmRSS"), 64 << 10);  // kB
  h.close_requests();
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
}

// The same count with its bytes arriving as fast as the pipe takes them: the string grows until
// the address-space limit refuses more, and the helper ends with 255, without a reply and without
// printing anything.
TEST(MemoryLimit, StringThatOutgrowsTheLimitEndsWith255Quietly) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer runtime needs terabytes of address space and aborts on a "
                    "failed allocation instead of failing it";
  ErrorOutput err;
  std::function<void()> redirect = err.redirect();
  Helper h = start_with([redirect] {
    redirect();
    limit(RLIMIT_AS, 512u << 20);
  });
  h.send(Request(REQ_STAT).u32(0xfffffff0u).force_length(0xffffffffu));
  const std::string block(1 << 20, 'x');
  try {
    for (int i = 0; i < 1024; ++i)  // far more than the limit holds
      h.send_bytes(block);
  } catch (const ChannelError&) {
    // it has ended; wait_for tells how
  }
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace zfa::test
