// SPDX-License-Identifier: MIT
// The library inside a long-running parent: threads that share a Helper by mistake, signal
// dispositions that change while it runs, a reaper that collects every child.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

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

// SIGPIPE's disposition changes between the Helper's start and a write to a helper that has died:
// the write is reported as ChannelError, and the parent lives on. Each case runs in a child
// process, so that the signal, should it come, ends only that child.
TEST(Signals, AWriteToADeadHelperIsAChannelErrorWhateverSigpipeBecameMeanwhile) {
  struct Case {
    const char* what;
    void (*at_start)(int);
    void (*at_write)(int);
    Transport transport;
  };
  const Case cases[] = {
      {"ignored at start, default at the write", SIG_IGN, SIG_DFL, Transport::pipes},
      {"default at start, ignored at the write", SIG_DFL, SIG_IGN, Transport::pipes},
      {"ignored at start, default at the write, socket", SIG_IGN, SIG_DFL, Transport::socket},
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

}  // namespace
}  // namespace zfa::test
