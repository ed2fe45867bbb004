// SPDX-License-Identifier: MIT
// Cases bound to the 10-second step limit. Each takes 5 to 12 seconds of real time; ctest runs
// them in parallel (label "realtime").
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

using Clock = std::chrono::steady_clock;

void pause_for(std::chrono::milliseconds d) {
  timespec t{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(StepLimit, HeaderInTwoPartsFiveSecondsApartIsRead) {
  Helper h = start_helper();
  std::string echo = Request(REQ_ECHO).bytes();
  h.send_bytes(echo.substr(0, 3));
  pause_for(5s);
  h.send_bytes(echo.substr(3));
  EXPECT_EQ(h.read_reply().bytes(), std::string(8, '\0'));
}

TEST(StepLimit, HeaderThatStopsArrivingEndsWithZero) {
  Helper h = start_helper();
  auto t0 = Clock::now();
  h.send_bytes(std::string(3, '\0'));
  Ending end = await_end(h, 20s);
  EXPECT_EQ(end.status, exited(0));
  EXPECT_EQ(end.unread, "");
  EXPECT_GE(seconds_since(t0), 9.5);
}

TEST(StepLimit, PayloadThatNeverComesEndsWith255) {
  Helper h = start_helper();
  auto t0 = Clock::now();
  h.send_bytes(Request(REQ_STAT).field("/").bytes().substr(0, 8));
  Ending end = await_end(h, 20s);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
  EXPECT_GE(seconds_since(t0), 9.5);
}

TEST(StepLimit, PauseBetweenRequestsHasNoLimit) {
  Helper h = start_helper();
  h.echo();
  pause_for(11s);
  h.echo();
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

TEST(StepLimit, ReplyChannelThatStaysFullEndsWith255) {
  Helper h = start_helper();
  constexpr int kRequests = 10000;  // more replies than the widest reply pipe holds
  const size_t reply_size = 16 + sizeof(struct stat);
  std::string requests;
  for (int i = 0; i < kRequests; ++i)
    requests += Request(REQ_STAT).field("/").bytes();
  auto t0 = Clock::now();
  h.send_bytes(requests);
  Ending end = await_end(h, 30s);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_GE(seconds_since(t0), 9.5);
  EXPECT_GT(end.unread.size(), 0u);
  EXPECT_LT(end.unread.size(), kRequests * reply_size);
}

// A terminal as the reply descriptor, which nobody reads: its poll may report room for fewer
// bytes than a write then waits for, yet the limit holds for it like for a pipe.
TEST(StepLimit, UnreadTerminalAsReplyChannelEndsWith255) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  // Out of the way of the numbers that the child gives the helper's own channels.
  const int reply = fcntl(terminal, F_DUPFD_CLOEXEC, 64);
  close(terminal);
  TempDir t;
  write_file(t / "data", std::string(kTransferLimit, 'x'));
  Options o = helper_options();
  o.args = std::vector<std::string>{"3", "5"};
  o.before_exec = [reply] { dup2(reply, 5); };
  Helper h = start_helper(o);
  close(reply);
  auto t0 = Clock::now();
  h.send(Request(REQ_OPEN).i32(O_RDONLY).u16(0).field(t / "data"));
  h.send(Request(REQ_READ).u64(kTransferLimit));
  Ending end = await_end(h, 25s);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_GE(seconds_since(t0), 9.5);
  close(master);
}

}  // namespace
}  // namespace zfa::test
