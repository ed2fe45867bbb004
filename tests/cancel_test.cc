// SPDX-License-Identifier: MIT
// cancel(): from a second thread while a long copy is in flight, the helper is killed and reaped
// before cancel() returns, the copy throws "cancelled", and so does every later call.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

TEST(Cancel, EndsACopyInFlightFromAnotherThread) {
  TempDir dir;
  const std::string source = dir / "source", destination = dir / "destination";
  constexpr uintmax_t kSize = uintmax_t{2} << 30;
  write_file(source, "");
  {
    // Allocated, not sparse: a copy keeps holes, so only allocated blocks make it take a while.
    const int fd = ::open(source.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  Helper h = start_helper();
  const pid_t pid = h.pid();
  std::atomic<bool> sent{false};
  h.set_trace([&](Direction d, std::string_view) {
    if (d == Direction::request) sent = true;
  });
  std::string thrown;
  std::thread copier([&] {
    try {
      h.copy(source, destination, 0600);
    } catch (const ChannelError& e) {
      thrown = e.what();
    }
  });
  while (!sent)
    std::this_thread::yield();
  // Into the copy: the destination has begun to fill.
  for (int i = 0; i < 2000 && (!fs::exists(destination) || fs::file_size(destination) == 0); ++i)
    std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  h.cancel();
  const auto took = std::chrono::steady_clock::now() - t0;
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "the helper was reaped before cancel() returned";
  EXPECT_EQ(errno, ESRCH);
  copier.join();
  RecordProperty(
      "cancel_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_EQ(thrown, "cancelled");
  EXPECT_LT(fs::file_size(destination), kSize) << "the copy was cut short";
  EXPECT_TRUE(h.failed());
  EXPECT_EQ(h.failure(), "cancelled");
  try {
    h.stat(source);
    ADD_FAILURE() << "a call after cancel() went through";
  } catch (const ChannelError& e) {
    EXPECT_STREQ(e.what(), "cancelled");
  }
}

TEST(Cancel, BetweenCallsEveryLaterCallIsCancelledAndTheDestructorDoesNotWait) {
  Options o = helper_options();
  o.close_grace = 60s;
  auto h = std::make_unique<Helper>(start_helper(o));
  h->echo();
  const pid_t pid = h->pid();
  h->cancel();
  h->cancel();  // once is enough; again changes nothing
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_THROW(h->echo(), ChannelError);
  EXPECT_THROW(h->list_directory("/"), ChannelError);
  EXPECT_THROW(h->replace_file("/nonexistent/x", "x", 0600), ChannelError);
  h.reset();  // would wait for the grace if the helper were still there

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Helper attached = Helper::attach(sv[0], sv[0]);
  EXPECT_THROW(attached.cancel(), std::logic_error);
  ::close(sv[1]);
}

}  // namespace
}  // namespace zfa::test
