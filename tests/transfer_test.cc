// SPDX-License-Identifier: MIT
// Data transfer on the current file: read, write, positioned read and write, extension.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// The sizes below are computed from this limit, so they stay just above it or well past it if its
// value changes.
constexpr size_t kLimit = kTransferLimit;

TEST(Read, ReadsAtThePositionAndPreadDoesNotMoveIt) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "ten", O_RDONLY).result, 0);

  // A raw call shows the layout: an 8-byte header, then result 4, error 0 and data count 4 in 12
  // bytes, then the data, so 8 + 12 + 4 = 24.
  Reply first = h.call(Request(REQ_READ).u64(4));
  EXPECT_EQ(first.header.length, 12u + 4);
  EXPECT_EQ(first.bytes().size(), 24u);
  EXPECT_EQ(first.payload.substr(0, 12), std::string("\4\0\0\0\0\0\0\0\4\0\0\0", 12));
  EXPECT_EQ(first.payload.substr(12), "0123");

  // The position is 4 here. The next plain read must give "4567", which it would not if this
  // positioned read at 0 had moved it.
  DataReply positioned = h.pread(4, 0);
  EXPECT_EQ(positioned.result, 4);
  EXPECT_EQ(positioned.data, "0123");
  EXPECT_EQ(h.read(4).data, "4567");
  EXPECT_EQ(h.pread(100, 8).data, "89");

  // Eight of the ten bytes are consumed, so a request for 4 gets the 2 that remain. The read after
  // it reports the end as result 0 with no error.
  DataReply rest = h.read(4);
  EXPECT_EQ(rest.result, 2);
  EXPECT_EQ(rest.data, "89");
  DataReply at_end = h.read(4);
  EXPECT_EQ(at_end.result, 0);
  EXPECT_EQ(at_end.error, 0);
  EXPECT_EQ(at_end.data, "");
  Reply empty = h.call(Request(REQ_READ).u64(0));
  EXPECT_EQ(empty.header.length, 12u);
  EXPECT_EQ(empty.payload, std::string(12, '\0'));
}

TEST(Read, SizesAboveTheLimitAreCutToItSilently) {
  TempDir dir;
  // More than two limits long, so neither of the two reads below can be short because the file
  // ended.
  const std::string data = pattern(2 * kLimit + 100);
  write_file(dir / "big", data);
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "big", O_RDONLY).result, 0);

  size_t position = 0;
  // One size is just over the limit, the other is the largest 64-bit value.
  for (uint64_t size : {uint64_t{kLimit} + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(size);
    DataReply r = h.read(size);
    EXPECT_EQ(r.error, 0);
    EXPECT_GT(r.result, 0);
    EXPECT_LE(r.data.size(), kLimit);
    EXPECT_EQ(static_cast<size_t>(r.result), r.data.size());
    EXPECT_TRUE(r.data == data.substr(position, r.data.size()));
    // A read may return less than the limit, so the next comparison starts from what actually
    // arrived.
    position += r.data.size();
  }
  // 2^63 is the smallest size that would turn negative if taken as a signed 64-bit number.
  DataReply p = h.pread(uint64_t{1} << 63, 50);
  EXPECT_EQ(p.error, 0);
  EXPECT_LE(p.data.size(), kLimit);
  EXPECT_TRUE(p.data == data.substr(50, p.data.size()));
}

TEST(Write, DataBeyondTheLimitIsDroppedAndTheNextRequestServed) {
  TempDir dir;
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "out", O_WRONLY | O_CREAT, 0600).result, 0);
  const std::string data = pattern(kLimit + 1);

  // The raw reply shows that a write answers with two 32-bit numbers only: 8 bytes of header and 8
  // of payload.
  Reply r = h.call(Request(REQ_WRITE).field(data));
  EXPECT_EQ(r.bytes().size(), 16u);
  Status written{0, 0};
  std::memcpy(&written.result, r.payload.data(), 4);
  std::memcpy(&written.error, r.payload.data() + 4, 4);
  EXPECT_EQ(written.result, static_cast<int32_t>(kLimit));
  EXPECT_EQ(written.error, 0);

  // If the dropped byte were still in the request stream, it would be read as the start of this
  // request. The file must hold the first kLimit bytes with "tail" directly behind them.
  Status next = h.write("tail");
  EXPECT_EQ(next.result, 4);
  std::string on_disk = read_file(dir / "out");
  ASSERT_EQ(on_disk.size(), kLimit + 4);
  EXPECT_TRUE(on_disk.compare(0, kLimit, data, 0, kLimit) == 0);
  EXPECT_EQ(on_disk.substr(kLimit), "tail");

  EXPECT_EQ(h.write("").result, 0);
  EXPECT_EQ(fs::file_size(dir / "out"), kLimit + 4);
}

TEST(Write, PwriteBeyondTheEndGrowsTheFileWithoutMovingThePosition) {
  TempDir dir;
  write_file(dir / "f", "abc");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "f", O_RDWR).result, 0);
  ASSERT_EQ(h.seek(1, SEEK_SET).position, 1);
  // Writing 3 bytes at offset 10 of a 3-byte file leaves offsets 3 to 9 as seven zero bytes and
  // makes the size 13.
  Reply r = h.call(Request(REQ_PWRITE).i64(10).field("xyz"));
  EXPECT_EQ(r.bytes().size(), 16u);
  EXPECT_EQ(r.payload, std::string("\3\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(fs::file_size(dir / "f"), 13u);
  EXPECT_EQ(h.seek(0, SEEK_CUR).position, 1);
  // This lands on offset 1, where the seek left the position, and turns "abc" into "aBc".
  EXPECT_EQ(h.write("B").result, 1);
  EXPECT_EQ(read_file(dir / "f"), std::string("aBc\0\0\0\0\0\0\0xyz", 13));
}

TEST(Write, DataCountBeyondThePayloadEndsTheHelper) {
  TempDir dir;
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "f", O_WRONLY | O_CREAT, 0600).result, 0);
  // The length of 8 matches what is sent, 4 bytes of count and 4 of data, but the count claims 5.
  // The helper must end without a reply and without writing the four bytes it did get.
  h.send(Request(REQ_WRITE).u32(5).raw("abcd").force_length(8));
  h.close_requests();
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
  EXPECT_EQ(fs::file_size(dir / "f"), 0u);
}

TEST(Transfer, WithoutACurrentFileEveryCommandAnswersEbadf) {
  Helper h = start_helper();
  DataReply read = h.read(10);
  EXPECT_EQ(read.result, -1);
  EXPECT_EQ(read.error, EBADF);
  EXPECT_EQ(read.data, "");
  DataReply pread = h.pread(10, 0);
  EXPECT_EQ(pread.result, -1);
  EXPECT_EQ(pread.error, EBADF);
  EXPECT_EQ(pread.data, "");
  Status write = h.write("data");
  EXPECT_EQ(write.result, -1);
  EXPECT_EQ(write.error, EBADF);
  Status pwrite = h.pwrite(0, "data");
  EXPECT_EQ(pwrite.result, -1);
  EXPECT_EQ(pwrite.error, EBADF);
  // Unlike the other commands, extend puts the error number itself in the result, and -1 stands in
  // the position.
  PositionReply extend = h.extend(10);
  EXPECT_EQ(extend.result, EBADF);
  EXPECT_EQ(extend.error, EBADF);
  EXPECT_EQ(extend.position, -1);
}

TEST(Extend, GrowsInChunksWithFfBytes) {
  TempDir dir;
  // Two and a half times the limit, so the growth ends on a partial chunk.
  const int64_t size = kLimit * 5 / 2;
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "f", O_RDWR | O_CREAT, 0600).result, 0);
  Reply r = h.call(Request(REQ_EXTEND).i64(size));
  ASSERT_EQ(r.bytes().size(), 24u);
  int64_t end;
  // The 64-bit end position follows the 32-bit result and error, hence offset 8.
  std::memcpy(&end, r.payload.data() + 8, 8);
  EXPECT_EQ(r.payload.substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(end, size);
  std::string on_disk = read_file(dir / "f");
  ASSERT_EQ(on_disk.size(), static_cast<size_t>(size));
  // Counting the bytes catches a file that was only lengthened, since its new part would read as
  // zeros.
  EXPECT_EQ(std::count(on_disk.begin(), on_disk.end(), '\xff'), size);
  EXPECT_EQ(h.seek(0, SEEK_CUR).position, size);
}

TEST(Extend, NeverShortensAndLeavesThePositionAtTheEnd) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "f", O_RDWR).result, 0);
  for (int64_t size : {int64_t{10}, int64_t{3}, int64_t{-5}, INT64_MIN}) {
    SCOPED_TRACE(size);
    // Moving back to 2 in each round ensures that the 10 seen afterwards comes from this extend
    // and not from the round before.
    ASSERT_EQ(h.seek(2, SEEK_SET).position, 2);
    PositionReply r = h.extend(size);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.position, 10);
    EXPECT_EQ(h.seek(0, SEEK_CUR).position, 10);
  }
  EXPECT_EQ(read_file(dir / "f"), "0123456789");
  // Growth appends at the end, after what is there.
  EXPECT_EQ(h.extend(12).position, 12);
  EXPECT_EQ(read_file(dir / "f"), "0123456789\xff\xff");
}

TEST(Extend, ReadOnlyFileAnswersEbadfWithItsLength) {
  TempDir dir;
  write_file(dir / "f", "abc");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "f", O_RDONLY).result, 0);
  // The request fails, yet the position still reports the file's end, 3, where having no current
  // file gives -1.
  PositionReply r = h.extend(100);
  EXPECT_EQ(r.result, EBADF);
  EXPECT_EQ(r.error, EBADF);
  EXPECT_EQ(r.position, 3);
  EXPECT_EQ(fs::file_size(dir / "f"), 3u);
}

TEST(Extend, DeviceWhoseEndNeverMovesEndsTheGrowth) {
  Helper h = start_helper();
  ASSERT_GE(h.open("/dev/null", O_WRONLY).result, 0);
  // /dev/null accepts each write but its end stays at 0, so growth that only stopped on reaching
  // the size would go on forever. The reply is success with position 0.
  PositionReply r = h.extend(3 * int64_t{kLimit});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.position, 0);
  h.echo();  // still serving
}

}  // namespace
}  // namespace zfa::test
