// SPDX-License-Identifier: MIT
// The descriptors the helper finds at start: a reply descriptor that is not open, and standard
// descriptors that are closed, must never let a file that a request opens take their numbers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

// The channels sit on 5 and 6, so that 3 is free for the helper's arguments to name.
Options channels_on_5_and_6(std::vector<std::string> args, std::vector<int> closed) {
  Options o = helper_options();
  o.request_fd = 5;
  o.reply_fd = 6;
  o.args = std::move(args);
  o.before_exec = [closed] {
    for (int fd : closed)
      close(fd);
  };
  return o;
}

// Started with a reply number that is not open, the helper must not act on a request whose reply
// could never be sent: a file the request opens would take that number and receive the replies.
// The request waits in a pipe of the test's own before the helper starts, and must still be there
// when it has ended.
TEST(StartDescriptors, ReplyDescriptorNotOpenEndsWith255BeforeAnyRequest) {
  TempDir dir;
  const std::string path = dir / "file";
  write_file(path, "the user's own bytes");
  int requests[2];
  ASSERT_EQ(pipe2(requests, O_CLOEXEC), 0);
  const std::string request = Request(REQ_OPEN).u32(O_RDWR).u16(0).field(path).bytes();
  ASSERT_EQ(write(requests[1], request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  close(requests[1]);
  Options o = channels_on_5_and_6({"7", "3"}, {3});
  const int reader = requests[0];
  o.before_exec = [reader] {
    close(3);
    dup2(reader, 7);
  };
  Helper h = start_helper(o);
  EXPECT_EQ(await_end(h).status, exited(255));
  EXPECT_EQ(read_file(path), "the user's own bytes");
  std::string left(request.size() + 1, '\0');
  ssize_t n = read(reader, left.data(), left.size());
  close(reader);
  EXPECT_EQ(left.substr(0, n < 0 ? 0 : static_cast<size_t>(n)), request);
}

// A request number that is not open still ends the helper with 0 at its first read, also when it
// is a standard descriptor (which the helper fills with /dev/null, at its end of file at once).
TEST(StartDescriptors, RequestDescriptorNotOpenEndsWithZero) {
  for (const char* request : {"3", "0"}) {
    SCOPED_TRACE(std::string("request descriptor ") + request);
    Helper h = start_helper(channels_on_5_and_6({request, "6"}, {3, 0}));
    Ending end = await_end(h);
    EXPECT_EQ(end.status, exited(0));
    EXPECT_EQ(end.unread, "");
  }
}

// Whichever standard descriptors are closed at start, the files that requests open get numbers
// above them, so that nothing meant for standard output or error (an abort message) lands there.
TEST(StartDescriptors, ClosedStandardDescriptorsAreNeverGivenToAFile) {
  TempDir dir;
  const std::string path = dir / "file";
  write_file(path, "data");
  const std::vector<std::vector<int>> cases = {{0, 1, 2}, {2}, {0}, {1, 2}};
  for (const auto& closed : cases) {
    std::string shown;
    for (int fd : closed)
      shown += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + shown);
    // valgrind, as a wrapper, does not start with standard error closed.
    const bool wrapped = !test_wrapper().empty();
    if (wrapped && std::find(closed.begin(), closed.end(), 2) != closed.end()) continue;
    Helper h = start_helper(channels_on_5_and_6({"5", "6"}, closed));
    Status opened = h.open(path, O_RDONLY);
    EXPECT_GT(opened.result, 2);
    DataReply made = h.mkstemp(dir / "tmpXXXXXX", 0600);
    EXPECT_GT(made.result, 2);
    h.close_requests();
    EXPECT_EQ(await_end(h).status, exited(0));
  }
}

}  // namespace
}  // namespace zfa::test
