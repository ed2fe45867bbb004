// SPDX-License-Identifier: MIT
// The field readers and reply writers, over real pipes.
#include "codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// A pipe holding some bytes, as the request and the reply descriptor of one channel, in the middle
// of a request; tells what a reader left in it.
class Pipe {
 public:
  explicit Pipe(const std::string& bytes = "") {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    put(bytes);
    channel.request_fd = fds_[0];
    channel.reply_fd = fds_[1];
    channel.sread_start = false;
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void put(const std::string& bytes) {
    EXPECT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int in() const { return fds_[0]; }
  int out() const { return fds_[1]; }
  Channel channel;
  std::string rest() {
    std::string out;
    char buf[4096];
    for (ssize_t k; (k = read(fds_[0], buf, sizeof buf)) > 0;)
      out.append(buf, k);
    return out;
  }

 private:
  int fds_[2];
};

std::string u32(uint32_t v) {
  return std::string(reinterpret_cast<char*>(&v), 4);
}
std::string i32(int32_t v) {
  return std::string(reinterpret_cast<char*>(&v), 4);
}

TEST(SreadString, CountOfZeroConsumesFourBytes) {
  Pipe c(u32(0) + "next");
  std::string s = "old";
  uint32_t budget = 4;
  ASSERT_TRUE(sread_string(c.channel, s, budget));
  EXPECT_EQ(s, "");
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(c.rest(), "next");
}

TEST(SreadString, FewerThanFourBudgetBytesReadNothing) {
  for (uint32_t budget : {0u, 1u, 2u, 3u}) {
    Pipe c(u32(0));
    std::string s;
    uint32_t b = budget;
    EXPECT_FALSE(sread_string(c.channel, s, b));
    EXPECT_EQ(b, budget);
    EXPECT_EQ(c.rest(), u32(0));
  }
}

TEST(SreadString, CountAtTheBudgetIsAcceptedOneMoreIsNot) {
  {
    Pipe c(u32(3) + std::string("a\0b", 3));
    std::string s;
    uint32_t budget = 7;
    ASSERT_TRUE(sread_string(c.channel, s, budget));
    EXPECT_EQ(s, std::string("a\0b", 3));  // a zero byte stays in the string
    EXPECT_EQ(budget, 0u);
  }
  {
    Pipe c(u32(4) + "abcd");
    std::string s;
    uint32_t budget = 7;
    EXPECT_FALSE(sread_string(c.channel, s, budget));
    EXPECT_EQ(c.rest(), "abcd");  // the count was consumed, the bytes were not
  }
}

TEST(SreadBuf, FieldThatFitsSetsTheCapacityToItsLength) {
  Pipe c(u32(5) + "hello" + "!");
  char buf[16] = {};
  uint32_t capacity = sizeof buf, budget = 9;
  ASSERT_TRUE(sread_buf(c.channel, buf, capacity, budget));
  EXPECT_EQ(capacity, 5u);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(c.rest(), "!");
}

TEST(SreadBuf, ExcessIsConsumedAndDropped) {
  // Excess of 1 byte, exactly the scratch size, and one byte more than it.
  for (uint32_t excess : {1u, 1024u, 1025u, 5000u}) {
    SCOPED_TRACE(excess);
    std::string data(16 + excess, 'x');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>('a' + i % 26);
    Pipe c(u32(static_cast<uint32_t>(data.size())) + data + "tail");
    char buf[16] = {};
    uint32_t capacity = sizeof buf;
    uint32_t budget = 4 + static_cast<uint32_t>(data.size());
    ASSERT_TRUE(sread_buf(c.channel, buf, capacity, budget));
    EXPECT_EQ(capacity, 16u);
    EXPECT_EQ(budget, 0u);
    EXPECT_EQ(std::string(buf, 16), data.substr(0, 16));
    EXPECT_EQ(c.rest(), "tail");
  }
}

TEST(SreadBuf, CountBeyondTheBudgetFails) {
  Pipe c(u32(6) + "abcde");
  char buf[16];
  uint32_t capacity = sizeof buf, budget = 9;
  EXPECT_FALSE(sread_buf(c.channel, buf, capacity, budget));
  EXPECT_EQ(c.rest(), "abcde");
}

TEST(SreadFixed, StopsWhenTheBudgetCannotHoldTheField) {
  Pipe c("12345678");
  uint64_t v;
  uint32_t budget = 7;
  EXPECT_FALSE(sread_fixed(c.channel, &v, 8, budget));
  EXPECT_EQ(c.rest(), "12345678");
  Pipe d("12345678");
  budget = 8;
  EXPECT_TRUE(sread_fixed(d.channel, &v, 8, budget));
  EXPECT_EQ(budget, 0u);
}

TEST(FieldReader, FailureIsStickyAndCompleteTestsTheWholeRequest) {
  {
    // The mode does not fit the budget: nothing more is read, and the request is incomplete.
    Pipe c(u32(3) + "abc");
    FieldReader in(c.channel, 1);
    EXPECT_EQ(in.u16(), 0);
    EXPECT_EQ(in.string(), "");
    EXPECT_FALSE(in.complete());
    EXPECT_EQ(c.rest(), u32(3) + "abc");
  }
  {
    // Every field read, one payload byte left over.
    Pipe c(std::string("\x01\x02", 2) + u32(3) + "abc" + "!");
    FieldReader in(c.channel, 10);
    EXPECT_EQ(in.u16(), 0x0201);
    EXPECT_EQ(in.string(), "abc");
    EXPECT_FALSE(in.complete());
    EXPECT_EQ(c.rest(), "!");
  }
  {
    Pipe c(u32(2) + "ab" + "tail");
    char buf[1];
    FieldReader in(c.channel, 6);
    EXPECT_EQ(in.buffer(buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_TRUE(in.complete());
    EXPECT_EQ(c.rest(), "tail");
  }
}

std::string header(uint32_t length, uint32_t code) {
  return u32(length) + u32(code);
}

TEST(SwriteResult, ShapesHaveTheirExactSizes) {
  {
    Pipe c;
    ASSERT_TRUE(swrite_result(c.channel, 7, -1, 2));
    EXPECT_EQ(c.rest(), header(8, 7) + i32(-1) + i32(2));
  }
  {
    Pipe c;
    std::string block(144, '\x5a');
    ASSERT_TRUE(swrite_result(c.channel, 8, 0, 0, block.data(), 144));
    std::string got = c.rest();
    EXPECT_EQ(got.size(), 160u);
    EXPECT_EQ(got, header(152, 8) + i32(0) + i32(0) + block);
  }
  {
    Pipe c;
    ASSERT_TRUE(swrite_result(c.channel, 14, -1, 0, std::string()));
    EXPECT_EQ(c.rest(), header(12, 14) + i32(-1) + i32(0) + u32(0));
  }
  {
    Pipe c;
    ASSERT_TRUE(swrite_result(c.channel, 14, 0, 0, std::string("a\0b", 3)));
    EXPECT_EQ(c.rest(), header(15, 14) + i32(0) + i32(0) + u32(3) + std::string("a\0b", 3));
  }
  {
    Pipe c;
    uint32_t k = 5;
    ASSERT_TRUE(swrite_result(c.channel, 17, 5, 0, &k, 4, "hello", 5));
    EXPECT_EQ(c.rest(), header(17, 17) + i32(5) + i32(0) + u32(5) + "hello");
  }
}

// The channel counts what a request's fields took: no reply goes out, not one byte of it, for a
// request whose handler did not read it exactly, whatever the handler concluded.
TEST(ReplyGuard, NothingIsWrittenForARequestNotReadExactly) {
  {
    // One payload byte left unread: refused; once it is read, the reply goes out.
    Pipe c(u32(3) + "abc" + "!");
    begin_request(c.channel, {8, 7});
    FieldReader in(c.channel, 8);
    EXPECT_EQ(in.string(), "abc");
    EXPECT_FALSE(request_read_exactly(c.channel));
    EXPECT_FALSE(swrite_result(c.channel, 7, 0, 0));
    EXPECT_FALSE(swrite(c.channel, "x", 1));
    char last;
    ASSERT_TRUE(sread(c.channel, &last, 1));
    EXPECT_TRUE(request_read_exactly(c.channel));
    EXPECT_TRUE(swrite_result(c.channel, 7, 0, 0));
    EXPECT_EQ(c.rest(), header(8, 7) + i32(0) + i32(0));
  }
  {
    // Every announced byte was read, but the last field's count overran: still refused.
    Pipe c(u32(1) + "a" + u32(5));
    begin_request(c.channel, {9, 4});
    FieldReader in(c.channel, 9);
    EXPECT_EQ(in.string(), "a");
    EXPECT_EQ(in.string(), "");
    EXPECT_EQ(c.channel.payload_read, 9u);
    EXPECT_FALSE(request_read_exactly(c.channel));
    EXPECT_FALSE(swrite_result(c.channel, 4, 0, 0));
    EXPECT_EQ(c.rest(), "");
    // The next request starts afresh.
    begin_request(c.channel, {0, 13});
    EXPECT_TRUE(swrite_result(c.channel, 13, 0, 0));
    EXPECT_EQ(c.rest(), header(8, 13) + i32(0) + i32(0));
  }
}

TEST(SwriteResult, LargeReplyMovesThroughAPipeThatIsDrained) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  pid_t reader = fork();
  if (reader == 0) {
    close(fds[1]);
    std::string got;
    char buf[65536];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, k);
    std::string want = header(12 + data.size(), 17) + i32(0) + i32(0) + u32(data.size()) + data;
    _exit(got == want ? 0 : 1);
  }
  close(fds[0]);
  uint32_t k = static_cast<uint32_t>(data.size());
  Channel to;
  to.reply_fd = fds[1];
  EXPECT_TRUE(swrite_result(to, 17, 0, 0, &k, 4, data.data(), static_cast<int32_t>(k)));
  close(fds[1]);
  int ws;
  ASSERT_EQ(waitpid(reader, &ws, 0), reader);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

}  // namespace
