// Start-up, the request loop, the echo and the ways the helper ends.
#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

const std::string kEchoReply(8, '\0');

struct ArgCase {
  std::vector<std::string> args;
  bool accepted;
};

TEST(StartUp, ArgumentsAreTwoDecimalDescriptorNumbers) {
  const ArgCase cases[] = {
      {{}, false},
      {{"3"}, false},
      {{"3", "4", "5"}, false},
      {{"", "4"}, false},
      {{"3", ""}, false},
      {{"3x", "4"}, false},
      {{"0x3", "4"}, false},
      {{"3 ", "4"}, false},
      {{"3", "4 "}, false},
      {{"-1", "4"}, false},
      {{"3", "-4"}, false},
      {{"4294967299", "4"}, false},  // 2^32 + 3: its low 32 bits would be 3
      {{"99999999999999999999999", "4"}, false},
      {{" 3", "4"}, true},
      {{"3", "\t4"}, true},
      {{"+3", "4"}, true},
      {{"003", "4"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += "'" + a + "' ";
    SCOPED_TRACE("arguments: " + shown);
    Options o = helper_options();
    o.args = c.args;
    Helper h = start_helper(o);
    if (c.accepted) {
      h.echo();
      h.close_requests();
      EXPECT_EQ(await_end(h).status, exited(0));
    } else {
      Ending end = await_end(h);
      EXPECT_EQ(end.status, exited(255));
      EXPECT_EQ(end.unread, "");
    }
  }
}

TEST(StartUp, OneSocketDescriptorInBothDirections) {
  Options o = helper_options();
  o.transport = Transport::socket;
  o.request_fd = 5;
  Helper h = start_helper(o);
  EXPECT_EQ(h.call(Request(REQ_ECHO)).bytes(), kEchoReply);
  EXPECT_EQ(h.call(Request(REQ_ECHO)).bytes(), kEchoReply);
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

TEST(StartUp, RequestDescriptorNotOpenEndsWithZero) {
  Options o = helper_options();
  o.args = std::vector<std::string>{"9", "4"};
  Helper h = start_helper(o);
  EXPECT_EQ(await_end(h).status, exited(0));
}

// Ends at start, before any request is read (see start_descriptors_test.cc).
TEST(StartUp, ReplyDescriptorNotOpenEndsWith255) {
  Options o = helper_options();
  o.args = std::vector<std::string>{"3", "9"};
  Helper h = start_helper(o);
  EXPECT_EQ(await_end(h).status, exited(255));
}

TEST(Echo, IsAnsweredWithEightZeroBytes) {
  Helper h = start_helper();
  Reply r = h.call(Request(REQ_ECHO));
  EXPECT_EQ(r.bytes(), kEchoReply);
}

TEST(Echo, TwoRequestsInOneWriteGetTwoRepliesInOrder) {
  Helper h = start_helper();
  h.send_bytes(Request(REQ_ECHO).bytes() + Request(REQ_ECHO).bytes());
  EXPECT_EQ(h.read_reply().bytes(), kEchoReply);
  EXPECT_EQ(h.read_reply().bytes(), kEchoReply);
  h.close_requests();
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(0));
  EXPECT_EQ(end.unread, "");
}

// Requests after which the helper must end, and the status it must end with, without a reply.
struct EndCase {
  const char* name;
  std::string bytes;
  int status;
};

TEST(Loop, EndsWithTheStatusOfHowTheConversationEnded) {
  const EndCase cases[] = {
      {"channel closed right after a reply", Request(REQ_ECHO).bytes(), 0},
      {"channel closed after 3 header bytes", std::string(3, '\0'), 0},
      {"channel closed in the middle of a payload",
       Request(REQ_STAT).field("/tmp").bytes().substr(0, 14), 255},
      {"command code 30", Request(30).u32(0).bytes(), 255},
      {"command code 2^32-1", Request(0xffffffffu).bytes(), 255},
      {"echo with a payload", Request(REQ_ECHO).u32(0).bytes(), 255},
      {"one payload byte more than the fields", Request(REQ_STAT).field("/").raw("x").bytes(), 255},
      {"counted field longer than the payload",
       Request(REQ_STAT).field("/").force_length(4).bytes(), 255},
      {"payload too short for a count", Request(REQ_STAT).raw("abc").bytes(), 255},
      {"empty payload where a field is due", Request(REQ_STAT).bytes(), 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h = start_helper();
    h.send_bytes(c.bytes);
    bool answered = c.name == std::string("channel closed right after a reply");
    if (answered) {
      EXPECT_EQ(h.read_reply().bytes(), kEchoReply);
    }
    h.close_requests();
    Ending end = await_end(h);
    EXPECT_EQ(end.status, exited(c.status));
    EXPECT_EQ(end.unread, "");
  }
}

TEST(Loop, FailedPlatformCallIsAnsweredAndTheNextRequestServed) {
  TempDir dir;
  Helper h = start_helper();
  StatReply missing = h.stat(dir / "missing");
  EXPECT_EQ(missing.result, -1);
  EXPECT_EQ(missing.error, ENOENT);
  h.echo();
  StatReply present = h.stat(dir.path().string());
  EXPECT_EQ(present.result, 0);
  EXPECT_EQ(present.error, 0);
  EXPECT_TRUE(S_ISDIR(present.st.st_mode));
}

TEST(Loop, CountedFieldThatExactlyFillsThePayloadIsAccepted) {
  Helper h = start_helper();
  // Payload length 4 + 1: the count equals the budget left after it.
  Reply r = h.call(Request(REQ_STAT).field("/"));
  EXPECT_EQ(r.header.length, 8 + sizeof(struct stat));
  EXPECT_EQ(r.bytes().size(), 16 + sizeof(struct stat));
  // A count one greater than what remains ends the helper after the 4 count bytes.
  h.send(Request(REQ_STAT).u32(2).raw("/").force_length(5));
  h.close_requests();
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
}

}  // namespace
}  // namespace zfa::test
