// SPDX-License-Identifier: MIT
// Start-up, the request loop, the echo and the ways the helper ends.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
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

// --- framing: a row per command code -------------------------------------------------------

std::string le32(uint32_t v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);
  return out;
}

// One malformed request and how many of its bytes the helper must have taken when it ends.
struct FramingRow {
  std::string what;
  std::string bytes;
  size_t consumed;
};

// A well-formed payload for a command's fields, from the protocol's table: fixed fields of 0x11
// bytes and counted fields "xyz", with where each field starts.
struct Payload {
  std::string bytes;
  std::vector<size_t> starts;
  std::vector<bool> counted;
};

Payload payload_of(const CommandShape& shape) {
  Payload p;
  for (const FieldShape& f : shape.fields()) {
    p.starts.push_back(p.bytes.size());
    p.counted.push_back(field_counted(f.kind));
    p.bytes += field_counted(f.kind) ? le32(3) + "xyz" : std::string(field_width(f.kind), '\x11');
  }
  return p;
}

// The first counted field, or npos.
size_t first_counted(const Payload& p) {
  for (size_t i = 0; i < p.counted.size(); ++i)
    if (p.counted[i]) return i;
  return std::string::npos;
}

std::string frame(uint32_t length, uint32_t code, const std::string& payload) {
  return le32(length) + le32(code) + payload;
}

std::vector<FramingRow> framing_rows(uint32_t code) {
  const CommandShape& shape = command_shape(static_cast<Command>(code));
  const Payload p = payload_of(shape);
  const auto length = static_cast<uint32_t>(p.bytes.size());
  std::vector<FramingRow> rows;
  // A command that tests its whole length reads nothing of a wrong one.
  if (shape.framing == Framing::whole_length) {
    if (length > 0) rows.push_back({"one byte short", frame(length - 1, code, p.bytes), 8});
    rows.push_back({"one byte over", frame(length + 1, code, p.bytes + "!"), 8});
    return rows;
  }
  // One byte short: the last field no longer fits. A counted one fails after its count.
  const size_t last = p.starts.back();
  rows.push_back(
      {"one byte short", frame(length - 1, code, p.bytes), 8 + last + (p.counted.back() ? 4 : 0)});
  // One byte over: every field is read, the byte left over is not.
  rows.push_back({"one byte over", frame(length + 1, code, p.bytes + "!"), 8 + length});
  // A counted field whose count is one more than the payload holds: its 4 count bytes are read.
  const size_t counted = first_counted(p);
  if (counted != std::string::npos) {
    const size_t at = p.starts[counted];
    std::string bytes = p.bytes;
    const auto remaining = static_cast<uint32_t>(length - at - 4);
    bytes.replace(at, 4, le32(remaining + 1));
    rows.push_back({"counted field that overruns", frame(length, code, bytes), 8 + at + 4});
  }
  // A fixed field that the payload cannot hold, followed by a counted field whose count would
  // bring a wrapped budget back to exactly 0: the fixed field is refused before it is read.
  if (counted != std::string::npos && counted > 0) {
    const size_t fixed_at = p.starts[counted - 1];
    const auto width = static_cast<uint32_t>(p.starts[counted] - fixed_at);
    const auto short_length = static_cast<uint32_t>(fixed_at + width - 1);
    const uint32_t wrapped = short_length - static_cast<uint32_t>(fixed_at + width);  // 2^32 - 1
    std::string bytes = p.bytes.substr(0, p.starts[counted]) + le32(wrapped - 4) + "xyz";
    rows.push_back({"wrapped budget", frame(short_length, code, bytes), 8 + fixed_at});
  }
  return rows;
}

// What a working directory holds for the framing rows' counted fields ("xyz") to name: a request
// that was acted on creates, removes or changes something here.
enum class Fixture { empty, file, directory };

void make_fixture(const TempDir& dir, Fixture f) {
  if (f == Fixture::file) {
    write_file(dir / "xyz", "content");
    ASSERT_EQ(::chmod((dir / "xyz").c_str(), 0600), 0);
  } else if (f == Fixture::directory) {
    ASSERT_EQ(::mkdir((dir / "xyz").c_str(), 0700), 0);
  }
}

// Every entry's name, type, mode and size, in name order.
std::string snapshot(const TempDir& dir) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    entries.push_back(e.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                      std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries)
    out += e + "\n";
  return out;
}

// Runs one malformed request against `program` inside `work`: no reply, exit status 255, and
// exactly the bytes that the framing rules let it take. The request comes from a regular file,
// whose position afterwards tells what was consumed.
void expect_refused(const std::string& program, const FramingRow& row, const TempDir& work) {
  TempDir requests;
  write_file(requests / "requests", row.bytes);
  // Out of the way of the numbers that the child gives the helper's own channels.
  const int opened = ::open((requests / "requests").c_str(), O_RDONLY | O_CLOEXEC);
  const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 64);
  ::close(opened);
  const int opened_dir = ::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int cwd = ::fcntl(opened_dir, F_DUPFD_CLOEXEC, 64);
  ::close(opened_dir);
  ASSERT_GE(fd, 64);
  ASSERT_GE(cwd, 64);
  Options o = helper_options();
  o.program = program;
  o.args = std::vector<std::string>{"5", "4"};
  o.before_exec = [fd, cwd] {
    dup2(fd, 5);
    if (fchdir(cwd) != 0) _exit(127);
  };
  Helper h = start_helper(o);
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
  EXPECT_EQ(static_cast<size_t>(::lseek(fd, 0, SEEK_CUR)), row.consumed);
  ::close(fd);
  ::close(cwd);
}

// Every command refuses a malformed payload the same way, and acts on none: whatever the working
// directory holds for the request's names is left as it was.
TEST(Framing, EveryCommandRefusesMalformedPayloads) {
  for (uint32_t code = 0; code <= REQ_LAST; ++code) {
    for (const FramingRow& row : framing_rows(code)) {
      for (Fixture f : {Fixture::empty, Fixture::file, Fixture::directory}) {
        const char* holding = f == Fixture::empty  ? "nothing"
                              : f == Fixture::file ? "a file"
                                                   : "a directory";
        SCOPED_TRACE("code " + std::to_string(code) + ", " + row.what + ", xyz is " + holding);
        TempDir work;
        make_fixture(work, f);
        const std::string before = snapshot(work);
        expect_refused(ZFA_TEST_HELPER, row, work);
        EXPECT_EQ(snapshot(work), before);
      }
    }
  }
}

// A helper whose handlers all act as if they had left out their test of the request as a whole:
// they act on the malformed requests (inside a directory of the test's own), and the channel's
// count of what they read still keeps every reply from being sent.
TEST(Framing, HandlersThatForgetTheirCompleteTestAreStillRefused) {
  for (uint32_t code = 0; code <= REQ_LAST; ++code) {
    for (const FramingRow& row : framing_rows(code)) {
      SCOPED_TRACE("code " + std::to_string(code) + ", " + row.what);
      TempDir work;
      expect_refused(ZFA_TEST_FORGETFUL_HELPER, row, work);
    }
  }
}

}  // namespace
}  // namespace zfa::test
