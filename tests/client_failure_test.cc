// SPDX-License-Identifier: MIT
// A conversation that fails is over: the helper is killed and reaped at once, and no later call
// is ever answered, least of all by a reply that was meant for an earlier request.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

using Clock = std::chrono::steady_clock;

// The stopped helper gets its continue signal only while it is still ours to signal.
void resume_if_alive(Helper& h, pid_t pid) {
  if (!h.wait_for(0ms)) ::kill(pid, SIGCONT);
}

struct MissedDeadline {
  const char* what;
  const char* missed;  // how the failure names the request that went unanswered
  std::function<void(Helper&, const TempDir&)> call;
};

TEST(Failure, AMissedDeadlineKillsTheHelperAtOnceAndNoLaterCallIsAnswered) {
  const MissedDeadline cases[] = {
      {"copy", "no reply to REQ_COPY within 50 ms",
       [](Helper& h, const TempDir& d) { h.copy(d / "source", d / "copy", 0644); }},
      {"stat_many", "no reply to REQ_STAT within 50 ms",
       [](Helper& h, const TempDir& d) {
         h.stat_many({d / "source", d / "x"});
       }},
      {"read_file", "no reply to REQ_FSTAT within 50 ms",
       [](Helper& h, const TempDir&) { h.read_file(); }},
  };
  for (const MissedDeadline& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "source", "data");
    Helper h = start_helper();
    ASSERT_GE(h.open(dir / "source", O_RDONLY).result, 0);
    const pid_t pid = h.pid();
    ::kill(pid, SIGSTOP);
    h.set_reply_timeout(50ms);
    const auto t0 = Clock::now();
    EXPECT_THROW(c.call(h, dir), ChannelError);
    // Within the deadline and the reaping: never a wait for the helper to end by itself.
    EXPECT_LT(Clock::now() - t0, 2s);
    auto ended = h.wait_for(0ms);
    ASSERT_TRUE(ended) << "the helper is still running";
    EXPECT_TRUE(ended->signaled && ended->signal == SIGKILL) << ended->describe();
    resume_if_alive(h, pid);

    // A late reply to the first request must never answer this one: a copy of a missing
    // source is no success.
    try {
      Status s = h.copy(dir / "missing", dir / "other", 0644);
      ADD_FAILURE() << "answered " << s.result << ", " << s.error;
    } catch (const ChannelError& e) {
      // The first failure, named by the request that went unanswered.
      EXPECT_NE(std::string(e.what()).find(c.missed), std::string::npos) << e.what();
    }
    EXPECT_THROW(h.stat(dir / "source"), ChannelError);
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  }
}

// A helper killed by someone else (the out-of-memory killer, say) is reported with that cause:
// the library's own kill is the only SIGKILL it keeps quiet about.
TEST(Failure, AHelperKilledFromOutsideIsReportedKilledBySignal9) {
  struct Case {
    const char* what;
    bool in_the_call;  // killed while the call waits for its reply, else before it
    std::function<void(Helper&)> call;
  };
  const Case cases[] = {
      {"echo, killed before", false, [](Helper& h) { h.echo(); }},
      {"stat_many, killed before", false,
       [](Helper& h) {
         h.stat_many({"/", "/", "/"});
       }},
      {"echo, killed while it waits", true, [](Helper& h) { h.echo(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = helper_options();
    o.reply_timeout.reset();
    Helper h = start_helper(o);
    h.echo();
    const pid_t pid = h.pid();
    std::thread killer;
    if (c.in_the_call) {
      ::kill(pid, SIGSTOP);
      killer = std::thread([pid] {
        std::this_thread::sleep_for(100ms);
        ::kill(pid, SIGKILL);
      });
    } else {
      ::kill(pid, SIGKILL);
    }
    try {
      c.call(h);
      ADD_FAILURE() << "answered";
    } catch (const ChannelError& e) {
      ASSERT_TRUE(e.exit_status()) << e.what();
      EXPECT_TRUE(e.exit_status()->signaled && e.exit_status()->signal == SIGKILL) << e.what();
      EXPECT_NE(std::string(e.what()).find("killed by signal 9"), std::string::npos) << e.what();
    }
    if (killer.joinable()) killer.join();
  }
}

// The parent ignores SIGCHLD: the system reaps the helper, and the library says so instead of
// failing on waitpid.
class IgnoredSigchld : public ::testing::Test {
 protected:
  void SetUp() override { old_ = signal(SIGCHLD, SIG_IGN); }
  void TearDown() override { signal(SIGCHLD, old_); }

 private:
  void (*old_)(int) = SIG_DFL;
};

TEST_F(IgnoredSigchld, WaitReportsAnUnknownEndAndAFailedStartItsCause) {
  Helper h = start_helper();
  h.echo();
  ExitStatus end;
  ASSERT_NO_THROW(end = h.wait());
  EXPECT_FALSE(end.exited);
  EXPECT_NE(end.describe().find("SIGCHLD"), std::string::npos) << end.describe();

  for (bool fork_path : {false, true}) {
    SCOPED_TRACE(fork_path ? "fork and exec" : "posix_spawn");
    Options o = helper_options();
    o.wrapper.clear();
    o.program = "/nonexistent/zel-file-access";
    if (fork_path) o.before_exec = [] {};
    try {
      start_helper(o);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT) << e.what();
    }
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A descriptor limit under which about `spare` more descriptors can be opened (the listing's own
// descriptor counts as taken, and is free again afterwards).
rlim_t limit_leaving(int spare) {
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(e.path().filename().string()));
  int fd = 0;
  for (int free = 0; free < spare; ++fd)
    free += open.count(fd) == 0;
  return static_cast<rlim_t>(fd);
}

TEST(Start, AFailedStartClosesEveryDescriptorItMade) {
  struct Case {
    const char* what;
    std::function<void(Options&)> setup;
    int spare_descriptors;  // how many more may be opened; -1: no limit
  };
  const Case cases[] = {
      {"program missing", [](Options& o) { o.program = "/nonexistent/helper"; }, -1},
      {"program missing, with pre-exec work",
       [](Options& o) {
         o.program = "/nonexistent/helper";
         o.before_exec = [] {};
       },
       -1},
      {"channel number refused", [](Options& o) { o.reply_fd = -2; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = helper_options();
    o.wrapper.clear();
    c.setup(o);
    const size_t before = open_descriptors();
    EXPECT_THROW(start_helper(o), std::system_error);
    EXPECT_EQ(open_descriptors(), before);
  }
  // Too few descriptors left for each step of the start in turn.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  for (bool fork_path : {false, true}) {
    for (int spare = 0; spare <= 8; ++spare) {
      SCOPED_TRACE((fork_path ? "fork, " : "posix_spawn, ") + std::to_string(spare) + " spare");
      Options o = helper_options();
      o.wrapper.clear();
      if (fork_path) o.before_exec = [] {};
      const size_t before = open_descriptors();
      rlimit tight{limit_leaving(spare), old.rlim_max};
      setrlimit(RLIMIT_NOFILE, &tight);
      try {
        Helper h = start_helper(o);
        setrlimit(RLIMIT_NOFILE, &old);
        h.echo();
      } catch (const std::system_error& e) {
        setrlimit(RLIMIT_NOFILE, &old);
        // The step that ran out, named the same way whichever it was.
        EXPECT_EQ(e.code().value(), EMFILE) << e.what();
        EXPECT_TRUE(std::regex_match(
            e.what(), std::regex("cannot start the helper: [a-z_0-9]+: Too many open files")))
            << e.what();
      }
      setrlimit(RLIMIT_NOFILE, &old);
      EXPECT_EQ(open_descriptors(), before);
    }
  }
}

}  // namespace
}  // namespace zfa::test
