// SPDX-License-Identifier: MIT
// Replies are checked against what their request can produce before they are believed: a fake
// helper on attach() answers with scripted bytes, and every bad reply ends the conversation with
// a ChannelError that says what was wrong, after which every call fails at once.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "harness.h"

namespace zfa::test {
namespace {

std::string frame(uint32_t length, uint32_t code, std::string payload = "") {
  return Reply{{length, code}, std::move(payload)}.bytes();
}
std::string frame(uint32_t code, const std::string& payload) {
  return frame(static_cast<uint32_t>(payload.size()), code, payload);
}
std::string u32(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
std::string status(int32_t result = 0, int32_t error = 0) {
  return u32(static_cast<uint32_t>(result)) + u32(static_cast<uint32_t>(error));
}
std::string counted(const std::string& data) {
  return status(static_cast<int32_t>(data.size())) + u32(static_cast<uint32_t>(data.size())) + data;
}
std::string regular_file_status() {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 100;
  return status() + std::string(reinterpret_cast<const char*>(&st), sizeof st);
}

// The parent's side attached to two pipes: requests pile up unread in one, the scripted replies
// wait in the other.
class FakeHelper {
 public:
  FakeHelper() {
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fcntl(req[0], F_SETPIPE_SZ, 1 << 20);
    fcntl(rep[0], F_SETPIPE_SZ, 1 << 20);
    requests_ = req[0];
    replies_ = rep[1];
    helper_.emplace(Helper::attach(req[1], rep[0]));
  }
  ~FakeHelper() {
    stop_draining();
    helper_.reset();
    close(requests_);
    if (replies_ >= 0) close(replies_);
  }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  Helper& helper() { return *helper_; }
  void answer(const std::string& bytes) {
    ASSERT_EQ(::write(replies_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The request bytes sent so far: what the request pipe holds, and what a reader took of it.
  std::string requests() {
    stop_draining();
    char buf[65536];
    fcntl(requests_, F_SETFL, O_NONBLOCK);
    for (ssize_t k; (k = ::read(requests_, buf, sizeof buf)) > 0;)
      drained_.append(buf, static_cast<size_t>(k));
    return drained_;
  }
  // Reads the requests as they come, for requests larger than the pipe holds, until requests()
  // or the destructor asks for them: never on a clock, which a busy machine can outrun.
  void drain() {
    drainer_ = std::thread([this] {
      char buf[65536];
      for (pollfd p{requests_, POLLIN, 0}; !drained_enough_;) {
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t k = ::read(requests_, buf, sizeof buf);
        if (k <= 0) break;
        drained_.append(buf, static_cast<size_t>(k));
      }
    });
  }
  void hang_up() {
    close(replies_);
    replies_ = -1;
  }

 private:
  int requests_ = -1;
  int replies_ = -1;
  std::optional<Helper> helper_;
  void stop_draining() {
    drained_enough_ = true;
    if (drainer_.joinable()) drainer_.join();
  }
  std::atomic<bool> drained_enough_ = false;
  std::thread drainer_;
  std::string drained_;
};

struct BadReply {
  const char* what;
  std::string replies;
  std::function<void(Helper&)> call;
  std::string message;  // part of the error's text
  bool hang_up = false;
};

TEST(ReplyCheck, EveryReplyThatItsRequestCannotProduceEndsTheConversation) {
  const std::string stat_payload = regular_file_status();
  const auto long_name =
      std::string(size_t{std::numeric_limits<decltype(dirent::d_reclen)>::max()} + 1, 'n');
  const BadReply cases[] = {
      {"wrong code", frame(REQ_LSTAT, stat_payload), [](Helper& h) { h.stat("/"); },
       "reply to REQ_STAT carries the code of REQ_LSTAT"},
      {"short block", frame(REQ_STAT, status()), [](Helper& h) { h.stat("/"); },
       "reply to REQ_STAT carries 8 payload bytes; expected 152"},
      {"long block, never allocated", frame(0xffffffffu, REQ_FSTAT), [](Helper& h) { h.fstat(); },
       "reply to REQ_FSTAT carries 4,294,967,295 payload bytes; expected 152"},
      {"long plain", frame(REQ_MKDIR, status() + std::string(4096, 'x')),
       [](Helper& h) { h.mkdir("/d", 0755); },
       "reply to REQ_MKDIR carries 4,104 payload bytes; expected 8"},
      {"short position", frame(REQ_SEEK, status() + "1234"), [](Helper& h) { h.seek(0, SEEK_CUR); },
       "reply to REQ_SEEK carries 12 payload bytes; expected 16"},
      {"echo with a payload", frame(REQ_ECHO, "abcd"), [](Helper& h) { h.echo(); },
       "reply to REQ_ECHO carries 4 payload bytes; expected 0"},
      {"more data than asked", frame(REQ_READ, counted(std::string(200, 'd'))),
       [](Helper& h) { h.read(100); },
       "reply to REQ_READ carries 212 payload bytes; expected 12 to 112"},
      {"read beyond one transfer", frame(12 + kTransferLimit + 1, REQ_PREAD),
       [](Helper& h) { h.pread(1u << 30, 0); }, "expected 12 to 10,485,772"},
      {"count beyond its payload", frame(REQ_READLINK, status() + u32(9) + "abcde"),
       [](Helper& h) { h.readlink("/l"); }, "reply to REQ_READLINK counts 9 bytes in a field of 5"},
      {"count short of its payload", frame(REQ_READ, status() + u32(1) + "abcde"),
       [](Helper& h) { h.read(10); }, "reply to REQ_READ counts 1 bytes in a field of 5"},
      {"name longer than a directory record", frame(REQ_READDIR, counted(long_name)),
       [](Helper& h) { h.readdir(); },
       "reply to REQ_READDIR carries 65,548 payload bytes; expected 12 to 65,547"},
      {"mkstemp name of another length", frame(REQ_MKSTEMP, counted("/tmp/abcdefXXXXXX!")),
       [](Helper& h) { h.mkstemp("/tmp/abcXXXXXX", 0600); }, "expected 26"},
      {"end of file inside a reply", frame(152, REQ_STAT, status()), [](Helper& h) { h.stat("/"); },
       "the helper closed its reply channel", true},
      {"a reply that stalls", frame(152, REQ_STAT, status()), [](Helper& h) { h.stat("/"); },
       "no reply to REQ_STAT within 300 ms"},
      {"pipelined: second status of another code",
       frame(REQ_STAT, stat_payload) + frame(REQ_OPEN, stat_payload) +
           frame(REQ_STAT, stat_payload),
       [](Helper& h) {
         h.stat_many({"/a", "/b", "/c"});
       },
       "reply to REQ_STAT carries the code of REQ_OPEN"},
      {"pipelined: listing name with a wrong count",
       frame(REQ_OPENDIR, status()) + frame(REQ_READDIR, status() + u32(7) + "abc"),
       [](Helper& h) { h.list_directory("/d"); },
       "reply to REQ_READDIR counts 7 bytes in a field of 3"},
      {"pipelined: read past one transfer",
       frame(REQ_FSTAT, regular_file_status()) +
           frame(0x7fffffff, REQ_READ, status() + u32(0x7fffffff - 12)),
       [](Helper& h) { h.read_file(); }, "reply to REQ_READ carries 2,147,483,647 payload bytes"},
      {"write_file: a write answered by a block", frame(REQ_WRITE, status() + std::string(8, '\0')),
       [](Helper& h) { h.write_file("data"); },
       "reply to REQ_WRITE carries 16 payload bytes; expected 8"},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHelper fake;
    Helper& h = fake.helper();
    h.set_reply_timeout(300ms);
    fake.answer(c.replies);
    if (c.hang_up) fake.hang_up();
    std::string first;
    try {
      c.call(h);
      ADD_FAILURE() << "the bad reply was taken";
    } catch (const ChannelError& e) {
      first = e.what();
      EXPECT_NE(first.find(c.message), std::string::npos) << first;
    }
    // Finished: the next call fails at once, naming the first failure, even with a good reply
    // waiting for it.
    if (!c.hang_up) fake.answer(frame(REQ_ECHO, ""));
    try {
      h.echo();
      ADD_FAILURE() << "a call after the failure was answered";
    } catch (const ChannelError& e) {
      EXPECT_NE(std::string(e.what()).find(first), std::string::npos) << e.what();
    }
  }
}

// The good shapes are taken: a listing's plain reply with no listing open, an entry at the end,
// a readdir name longer than NAME_MAX, a short read.
TEST(ReplyCheck, EveryShapeThatItsRequestCanProduceIsTaken) {
  FakeHelper fake;
  Helper& h = fake.helper();
  h.set_reply_timeout(300ms);
  const std::string long_name(NAME_MAX + 100, 'n');
  fake.answer(frame(REQ_READDIR, status(0, EBADF)) + frame(REQ_READDIR, counted(long_name)) +
              frame(REQ_READDIR, status(-1) + u32(0)) + frame(REQ_READ, counted("abc")) +
              frame(REQ_MKSTEMP, counted("/tmp/abc123")) + frame(REQ_ECHO, ""));
  EXPECT_FALSE(h.readdir().listing_open);
  EXPECT_EQ(h.readdir().name, long_name);
  EXPECT_TRUE(h.readdir().end());
  EXPECT_EQ(h.read(100).data, "abc");
  EXPECT_EQ(h.mkstemp("/tmp/abcXXX", 0600).data, "/tmp/abc123");
  h.echo();
}

// The whole-file calls leave the file where the one-at-a-time calls would: a read in flight past
// the end that found the file grown is taken back with a seek, and no chunk is sent behind one
// that was written short.
TEST(PipelinedExactness, ReadFileTakesBackAReadPastTheEndThatFoundData) {
  FakeHelper fake;
  Helper& h = fake.helper();
  h.set_reply_timeout(300ms);
  int64_t back = 95;
  fake.answer(frame(REQ_FSTAT, regular_file_status()) + frame(REQ_READ, counted("0123456789")) +
              frame(REQ_READ, counted("")) + frame(REQ_READ, counted("grown")) +
              frame(REQ_SEEK, status(95) + std::string(reinterpret_cast<char*>(&back), 8)));
  DataReply r = h.read_file();
  EXPECT_EQ(r.data, "0123456789");
  EXPECT_EQ(r.result, 0);
  const std::string sent = fake.requests();
  const std::string seek_back = Request(REQ_SEEK).i64(-5).i32(SEEK_CUR).bytes();
  EXPECT_EQ(sent.substr(sent.size() - seek_back.size()), seek_back);
}

TEST(PipelinedExactness, WriteFileSendsNothingBehindAShortChunk) {
  FakeHelper fake;
  Helper& h = fake.helper();
  // 10 MiB go through a pipe of 1 MiB to the drainer: the deadline is for a hang, and a busy
  // machine must meet it.
  h.set_reply_timeout(60s);
  const std::string data(3 * kTransferLimit, 'w');
  fake.drain();
  fake.answer(frame(REQ_WRITE, status(1000)) +
              frame(REQ_WRITE, status(static_cast<int32_t>(kTransferLimit))) +
              frame(REQ_WRITE, status(static_cast<int32_t>(kTransferLimit))));
  WriteReply w = h.write_file(data);
  EXPECT_EQ(w.written, 1000u);
  EXPECT_EQ(w.result, 1000);
  // One chunk went out (10 MiB and its 12 bytes of framing), and nothing behind it.
  EXPECT_LE(fake.requests().size(), kTransferLimit + 12 + 8);
}

}  // namespace
}  // namespace zfa::test
