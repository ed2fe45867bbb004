// SPDX-License-Identifier: MIT
// The library inside a long-running parent: threads that share a Helper by mistake, signal
// dispositions that change while it runs, a reaper that collects every child.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "refused_calls.h"

namespace zfa::test {
namespace {

bool names_overlap(const ChannelError& e) {
  return std::string(e.what()).find("in use by another thread") != std::string::npos;
}

// While one thread's call is in progress (held inside it by its trace hook), every call from
// another thread is refused at once, naming the misuse; the call in progress then gets its own
// reply and the conversation goes on.
TEST(Threads, ACallThatOverlapsAnotherIsRefusedAndTheOneInProgressGoesOn) {
  TempDir dir;
  write_file(dir / "mine", "12345");
  write_file(dir / "other", "1");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "other", O_RDONLY).result, 0);
  std::promise<void> inside, tried;
  std::shared_future<void> tried_done = tried.get_future().share();
  std::atomic<bool> held{false};
  h.set_trace([&](Direction, std::string_view) {
    if (!held.exchange(true)) {
      inside.set_value();
      tried_done.wait();
    }
  });
  StatReply mine;
  std::thread first([&] { mine = h.stat(dir / "mine"); });
  inside.get_future().wait();

  const std::vector<std::pair<const char*, std::function<void()>>> overlapping = {
      {"stat", [&] { h.stat(dir / "other"); }},
      {"echo", [&] { h.echo(); }},
      {"stat_many",
       [&] {
         h.stat_many({dir / "other", dir / "other"});
       }},
      {"read_file", [&] { h.read_file(); }},
      {"write_file", [&] { h.write_file("x"); }},
      {"create_directories", [&] { h.create_directories(dir / "a/b", 0755); }},
      {"replace_file", [&] { h.replace_file(dir / "other", "2", 0644); }},
      {"set_tolerate_pauses", [&] { h.set_tolerate_pauses(true); }},
      {"walk", [&] { h.walk(dir.path(), [](const WalkEntry&) { return WalkAction::go_on; }); }},
      {"call", [&] { h.call(Request(REQ_ECHO)); }},
      {"read_reply", [&] { h.read_reply(); }},
      {"set_trace", [&] { h.set_trace({}); }},
      {"set_reply_timeout", [&] { h.set_reply_timeout(1ms); }},
      {"wait_for", [&] { h.wait_for(0ms); }},
      {"kill", [&] { h.kill(); }},
      {"close_requests", [&] { h.close_requests(); }},
  };
  for (const auto& [what, call] : overlapping) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "not refused";
    } catch (const ChannelError& e) {
      EXPECT_TRUE(names_overlap(e)) << e.what();
      EXPECT_FALSE(e.exit_status());
    }
    EXPECT_FALSE(h.failed()) << h.failure();
  }
  tried.set_value();
  first.join();
  ASSERT_TRUE(mine.ok()) << mine.error;
  EXPECT_EQ(mine.st.st_size, 5);
  h.set_trace({});
  EXPECT_FALSE(h.failed()) << h.failure();
  h.echo();
  EXPECT_EQ(h.stat(dir / "other").st.st_size, 1);
}

// Two threads on one Helper without a lock: a call is either answered with its own record or
// refused as overlapping, never answered with the other thread's, and nothing hangs.
TEST(Threads, TwoThreadsOnOneHelperGetTheirOwnRecordsOrARefusal) {
  TempDir dir;
  write_file(dir / "one", std::string(111, 'x'));
  write_file(dir / "many", std::string(222, 'x'));
  Helper h = start_helper();
  std::atomic<int> wrong{0}, refused{0}, answered{0};
  auto refusal = [&](const ChannelError& e) {
    if (names_overlap(e)) {
      ++refused;
    } else {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread singles([&] {
    for (int i = 0; i < 3000 && !h.failed(); ++i) {
      try {
        StatReply r = h.stat(dir / "one");
        wrong += r.st.st_size != 111;
        ++answered;
      } catch (const ChannelError& e) {
        refusal(e);
      }
    }
  });
  std::thread batches([&] {
    for (int i = 0; i < 1000 && !h.failed(); ++i) {
      try {
        for (const StatReply& r : h.stat_many({dir / "many", dir / "many", dir / "many"}))
          wrong += r.st.st_size != 222;
        ++answered;
      } catch (const ChannelError& e) {
        refusal(e);
      }
    }
  });
  singles.join();
  batches.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(h.failed()) << h.failure();
  EXPECT_GT(answered, 0);
  h.echo();
}

// The caller's code that runs inside a call (trace hook, audit callback, read_file sink) runs
// while replies are in flight: a call that it makes on the same Helper would read another
// request's reply as its own. It is refused, naming the misuse, and the call it runs inside goes
// on with its own replies; an exception that escapes the callback (any, a ChannelError from
// another Helper included) ends the conversation, which cannot resume where it was cut.
struct CallbackCase {
  const char* what;
  bool audit;  // the callback is Options::audit, else the case sets it up in `run`
  // Sets up the callback (calling `inside`) and makes the call it runs inside, checking the
  // call's own results.
  std::function<void(Helper& h, const std::function<void()>& inside)> run;
};

std::vector<CallbackCase> callback_cases(const TempDir& dir) {
  auto many = [p = dir / "many"](Helper& h) {
    for (const StatReply& r : h.stat_many({p, p, p, p}))
      EXPECT_EQ(r.st.st_size, 222);
  };
  return {
      {"trace hook in stat_many", false,
       [many](Helper& h, const std::function<void()>& inside) {
         h.set_trace([inside](Direction d, std::string_view) {
           if (d == Direction::reply) inside();
         });
         many(h);
       }},
      {"audit callback in stat_many", true,
       [many](Helper& h, const std::function<void()>&) { many(h); }},
      {"read_file sink", false,
       [p = dir / "big"](Helper& h, const std::function<void()>& inside) {
         ASSERT_GE(h.open(p, O_RDONLY).result, 0);
         size_t got = 0;
         Status s = h.read_file([&](std::string_view piece) {
           got += piece.size();
           inside();
         });
         EXPECT_TRUE(s.ok());
         EXPECT_EQ(got, 4u << 20);
       }},
  };
}

// The Helper of a case, its callback calling `inside` once `self` is set.
Helper start_with(const CallbackCase& c, Helper*& self, const std::function<void()>& inside) {
  Options o = helper_options();
  if (c.audit)
    o.audit = [&self, inside](const AuditRecord&) {
      if (self) inside();
    };
  return start_helper(o);
}

TEST(Callbacks, ACallFromInsideACallOfTheSameHelperIsRefusedAndTheOuterCallGoesOn) {
  TempDir dir;
  write_file(dir / "many", std::string(222, 'x'));
  write_file(dir / "one", std::string(111, 'x'));
  write_file(dir / "big", std::string(4 << 20, 'b'));
  for (const CallbackCase& c : callback_cases(dir)) {
    SCOPED_TRACE(c.what);
    Helper* self = nullptr;
    int refused = 0, answered = 0;
    auto inside = [&] {
      if (!self) return;
      Helper* h = std::exchange(self, nullptr);  // once at a time: its own replies come here too
      try {
        StatReply r = h->stat(dir / "one");
        ++answered;
        EXPECT_EQ(r.st.st_size, 111) << "another request's reply taken";
      } catch (const ChannelError& e) {
        EXPECT_NE(std::string(e.what()).find("from inside one of its own calls"), std::string::npos)
            << e.what();
        ++refused;
      }
      self = h;
    };
    Helper h = start_with(c, self, inside);
    h.echo();
    self = &h;
    c.run(h, inside);
    self = nullptr;
    EXPECT_GT(refused, 0);
    EXPECT_EQ(answered, 0);
    EXPECT_FALSE(h.failed()) << h.failure();
    h.set_trace({});
    EXPECT_EQ(h.stat(dir / "one").st.st_size, 111);
  }
}

TEST(Callbacks, AChannelErrorThatEscapesACallbackEndsTheConversation) {
  TempDir dir;
  write_file(dir / "many", std::string(222, 'x'));
  write_file(dir / "one", std::string(111, 'x'));
  write_file(dir / "big", std::string(4 << 20, 'b'));
  for (const CallbackCase& c : callback_cases(dir)) {
    SCOPED_TRACE(c.what);
    Helper* self = nullptr;
    auto inside = [&] {
      if (self) throw ChannelError("another Helper's conversation broke", std::nullopt);
    };
    Helper h = start_with(c, self, inside);
    h.echo();
    self = &h;
    EXPECT_THROW(c.run(h, inside), ChannelError);
    self = nullptr;
    EXPECT_TRUE(h.failed());
    h.set_trace({});
    try {
      StatReply r = h.stat(dir / "one");
      ADD_FAILURE() << "answered after the interrupted exchange, size " << r.st.st_size;
    } catch (const ChannelError& e) {
      EXPECT_NE(std::string(e.what()).find("another Helper's conversation broke"),
                std::string::npos)
          << e.what();
    }
  }
}

// SIGPIPE's disposition changes between the Helper's start and a write to a helper that has died:
// the write is reported as ChannelError, and the parent lives on, whether the kernel keeps the
// signal away at the write or the library has to block it around the write. Each case runs in a
// child process, so that the signal, should it come, ends only that child.
TEST(Signals, AWriteToADeadHelperIsAChannelErrorWhateverSigpipeBecameMeanwhile) {
  struct Case {
    const char* what;
    void (*at_start)(int);
    void (*at_write)(int);
    Transport transport;
    int write_refused_with = 0;  // 0: the parent's writes are left alone
  };
  const Case cases[] = {
      {"ignored at start, default at the write", SIG_IGN, SIG_DFL, Transport::pipes},
      {"default at start, ignored at the write", SIG_DFL, SIG_IGN, Transport::pipes},
      {"ignored at start, default at the write, socket", SIG_IGN, SIG_DFL, Transport::socket},
      {"default throughout, the flag refused", SIG_DFL, SIG_DFL, Transport::pipes, EOPNOTSUPP},
      {"default throughout, the call refused", SIG_DFL, SIG_DFL, Transport::pipes, ENOSYS},
      {"default throughout, a filter's refusal", SIG_DFL, SIG_DFL, Transport::pipes, EPERM},
      {"default throughout, the flag invalid", SIG_DFL, SIG_DFL, Transport::pipes, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          signal(SIGPIPE, c.at_start);
          Options o = helper_options();
          o.transport = c.transport;
          Helper h = start_helper(o);
          h.echo();
          if (c.write_refused_with != 0) {
            refuse_calls({__NR_pwritev2}, c.write_refused_with);
            h.echo();  // the conversation goes on through the other way of writing
          }
          ::kill(h.pid(), SIGKILL);
          if (!h.wait_for(10s)) _exit(3);
          signal(SIGPIPE, c.at_write);
          try {
            h.echo();
          } catch (const ChannelError&) {
            _exit(0);
          }
          _exit(1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The daemon's reaper: every child's status is taken as it ends, the helper's too.
constexpr int kMostReaped = 64;
std::atomic<pid_t> reaped[kMostReaped];  // lock-free: safe in a signal handler
std::atomic<int> reaped_count{0};

void reap_every_child(int) {
  const int saved = errno;
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
    if (int at = reaped_count.load(); at < kMostReaped) {
      reaped[at] = pid;
      reaped_count = at + 1;
    }
  errno = saved;
}

bool was_reaped(pid_t pid, int since = 0) {
  for (int i = since; i < reaped_count; ++i)
    if (reaped[i] == pid) return true;
  return false;
}

// The next process made in this pid namespace gets `pid`.
bool give_next_id(pid_t pid) {
  FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (f == nullptr) return false;
  const bool ok = std::fprintf(f, "%d", pid - 1) > 0;
  return std::fclose(f) == 0 && ok;
}

// Runs as the first process of a private pid namespace: a daemon whose reaper takes the helper's
// status, and whose next child is given the helper's id. Every fault found goes to `report` as a
// line; the exit status is 0 unless the id could not be reused.
int reused_id_daemon(int report) {
  auto fault = [report](const std::string& what) {
    const std::string line = what + "\n";
    (void)!::write(report, line.data(), line.size());
  };
  struct sigaction sa {};
  sa.sa_handler = reap_every_child;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  // A wait() that blocked on the other child would never return: the alarm ends the daemon.
  signal(SIGALRM, [](int) { _exit(5); });
  alarm(60);
  // How the Helper is ended, and what that tells of the helper's end (nothing for ~Helper).
  struct Ending {
    const char* what;
    std::function<std::optional<ExitStatus>(std::unique_ptr<Helper>&)> end;
  };
  const Ending endings[] = {
      {"~Helper",
       [](std::unique_ptr<Helper>& h) -> std::optional<ExitStatus> {
         h.reset();
         return std::nullopt;
       }},
      {"kill()", [](std::unique_ptr<Helper>& h) -> std::optional<ExitStatus> { return h->kill(); }},
      {"wait()", [](std::unique_ptr<Helper>& h) -> std::optional<ExitStatus> { return h->wait(); }},
      {"wait_for()",
       [](std::unique_ptr<Helper>& h) -> std::optional<ExitStatus> {
         auto s = h->wait_for(0ms);
         if (!s) return ExitStatus{};  // taken for running: an end that tells nothing
         return s;
       }},
  };
  for (bool fork_path : {false, true}) {
    for (const Ending& ending : endings) {
      const std::string round =
          std::string(fork_path ? "fork and exec, " : "posix_spawn, ") + ending.what + ": ";
      Options o = helper_options();
      if (fork_path) o.before_exec = [] {};
      auto h = std::make_unique<Helper>(Helper::start(o));
      h->echo();
      const pid_t id = h->pid();
      h->close_requests();  // the helper ends with 0; the reaper takes its status
      for (int i = 0; i < 5000 && !was_reaped(id); ++i)
        usleep(1000);
      if (!was_reaped(id)) {
        fault(round + "the reaper did not take the helper's status");
        continue;
      }
      if (!give_next_id(id)) return 2;
      const int reaped_before = reaped_count;
      const pid_t other = fork();
      if (other == 0) {
        pause();
        _exit(0);
      }
      if (other != id) {
        ::kill(other, SIGKILL);
        return 2;
      }
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<ExitStatus> told = ending.end(h);
      h.reset();
      if (std::chrono::steady_clock::now() - t0 > 2s) fault(round + "the Helper's end waited");
      if (told && (!told->reaped_by_other_wait ||
                   told->describe().find("another wait") == std::string::npos)) {
        fault(round + "ended as: " + told->describe());
      }
      if (was_reaped(other, reaped_before) || ::kill(other, 0) != 0)
        fault(round + "the child that got the helper's id was killed");
      ::kill(other, SIGKILL);
    }
  }
  return 0;
}

// A daemon reaps every child (waitpid(-1) in its SIGCHLD handler), the helper included, and the
// system gives the helper's id to the daemon's next child. The Helper tells how its helper ended
// (another wait took the status), and neither its end, kill() nor wait() touches or waits for
// that child. Shown in a
// private pid namespace, where the next id can be chosen.
TEST(Reaper, AHelperIdThatAnotherChildGotIsNeverWaitedForOrSignalled) {
  ZFA_REQUIRE_ROOT();
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWPID) != 0) _exit(2);
    const pid_t daemon = fork();  // the first process of the new namespace
    if (daemon == 0) _exit(reused_id_daemon(report[1]));
    int ws = 0;
    if (daemon < 0 || waitpid(daemon, &ws, 0) != daemon) _exit(3);
    _exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 4);
  }
  close(report[1]);
  std::string faults;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    faults.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int ws = 0;
  ASSERT_EQ(waitpid(outer, &ws, 0), outer);
  ASSERT_TRUE(WIFEXITED(ws)) << ws;
  if (WEXITSTATUS(ws) == 2) GTEST_SKIP() << "no private pid namespace with a chosen next id";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(faults, "");
}

}  // namespace
}  // namespace zfa::test
