// SPDX-License-Identifier: MIT
// The current file: open, make-temporary, close, status, seek and truncate.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// The files that the helper process holds open, by the targets of /proc/<pid>/fd.
std::set<std::string> open_files(pid_t pid) {
  // Pipes and sockets show up here too, as targets such as "pipe:[123]", so the tests look up
  // single paths instead of comparing the whole set.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    // A descriptor that closes between the listing and this call gives an error code, and is
    // skipped instead of throwing.
    if (!ec) out.insert(target.string());
  }
  return out;
}

// A umask survives exec, so the helper starts with this one. The lambda copies the mask because it
// runs after this function has returned.
Options with_umask(mode_t mask) {
  Options o = helper_options();
  o.before_exec = [mask] { umask(mask); };
  return o;
}

TEST(CurrentFile, IsClosedBeforeItIsReplacedAndGoneAfterAFailedOpen) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  write_file(a, "aaaa");
  write_file(b, "bbbb");
  Helper h = start_helper();

  // Sent raw to check the size on the wire: 8 bytes of header, then result and error at 4 bytes
  // each, make 16. The header's length counts the payload alone, hence 8.
  Reply r = h.call(Request(REQ_OPEN).i32(O_RDONLY).u16(0).field(a));
  ASSERT_EQ(r.bytes().size(), 16u);
  EXPECT_EQ(r.header.length, 8u);
  Status opened_a = h.open(a, O_RDONLY);
  ASSERT_GE(opened_a.result, 0);
  EXPECT_EQ(opened_a.error, 0);
  EXPECT_EQ(open_files(h.pid()).count(a), 1u) << "the same file opened twice is held once";

  ASSERT_GE(h.open(b, O_RDONLY).result, 0);
  auto held = open_files(h.pid());
  EXPECT_EQ(held.count(a), 0u);
  EXPECT_EQ(held.count(b), 1u);
  // Reading b's content shows that requests now act on the new file, beyond its merely being open.
  EXPECT_EQ(h.read(4).data, "bbbb");

  // The old file is closed before the new open is tried, so a failed open leaves no current file
  // to fall back on, and the fstat below answers EBADF.
  Status missing = h.open(dir / "missing", O_RDONLY);
  EXPECT_EQ(missing.result, -1);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(open_files(h.pid()).count(b), 0u);
  StatReply st = h.fstat();
  EXPECT_EQ(st.result, -1);
  EXPECT_EQ(st.error, EBADF);
}

TEST(CurrentFile, MalformedOpenEndsTheHelperWithoutAReply) {
  TempDir dir;
  write_file(dir / "a", "a");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "a", O_RDONLY).result, 0);
  // The path's count runs past the payload: the helper ends before it closes anything.
  h.send(Request(REQ_OPEN).i32(O_RDONLY).u16(0).u32(100).raw("x").force_length(11));
  // The announced length of 11 is correct (4 for flags, 2 for mode, 4 for the count, 1 for "x"),
  // so only the inner count of 100 is at fault.
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
}

TEST(CurrentFile, OpenCreatesWithTheModeLessTheInheritedMask) {
  TempDir dir;
  Helper h = start_helper(with_umask(022));
  // 0666 less 022 gives 0644. O_EXCL makes the same request fail once the file exists.
  ASSERT_GE(h.open(dir / "new", O_WRONLY | O_CREAT | O_EXCL, 0666).result, 0);
  EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0644));
  Status again = h.open(dir / "new", O_WRONLY | O_CREAT | O_EXCL, 0666);
  EXPECT_EQ(again.result, -1);
  EXPECT_EQ(again.error, EEXIST);
}

TEST(CurrentFile, SecondCloseAnswersEbadf) {
  TempDir dir;
  write_file(dir / "a", "a");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "a", O_RDONLY).result, 0);
  Reply first = h.call(Request(REQ_CLOSE));
  EXPECT_EQ(first.bytes().size(), 16u);
  EXPECT_EQ(first.header.length, 8u);
  // Result 0 and error 0, four zero bytes each.
  EXPECT_EQ(first.payload, std::string(8, '\0'));
  Status second = h.close();
  EXPECT_EQ(second.result, -1);
  EXPECT_EQ(second.error, EBADF);
  EXPECT_EQ(open_files(h.pid()).count(dir / "a"), 0u);
}

TEST(CurrentFile, WithoutOneEveryCommandAnswersEbadf) {
  Helper h = start_helper();
  Status close = h.close();
  EXPECT_EQ(close.result, -1);
  EXPECT_EQ(close.error, EBADF);
  Status truncate = h.truncate(0);
  EXPECT_EQ(truncate.result, -1);
  EXPECT_EQ(truncate.error, EBADF);
  PositionReply seek = h.seek(0, SEEK_SET);
  EXPECT_EQ(seek.result, -1);
  EXPECT_EQ(seek.error, EBADF);
  // A failed seek still carries its position field, set to -1 so that it cannot pass for an
  // offset.
  EXPECT_EQ(seek.position, -1);
  // The status record is sent at full length after a failure too, and holds no leftovers.
  Reply fstat = h.call(Request(REQ_FSTAT));
  EXPECT_EQ(fstat.header.length, 8 + sizeof(struct stat));
  // The first 8 bytes are result and error; what follows is the status record.
  EXPECT_EQ(fstat.payload.substr(8), std::string(sizeof(struct stat), '\0'));
}

TEST(CurrentFile, CommandsWithoutFieldsRefuseAPayload) {
  for (uint32_t code : {REQ_CLOSE, REQ_FSTAT}) {
    SCOPED_TRACE(code);
    // Each code needs its own helper, since the refusal ends the process.
    Helper h = start_helper();
    h.send(Request(code).raw("x"));
    h.close_requests();
    Ending end = await_end(h);
    // A helper whose requests end in good order exits with 0, so 255 tells the refusal from a
    // normal end.
    EXPECT_EQ(end.status, exited(255));
    EXPECT_EQ(end.unread, "");
  }
}

TEST(CurrentFile, FstatReportsTheOpenFile) {
  TempDir dir;
  write_file(dir / "a", "0123456789");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "a", O_RDONLY).result, 0);
  Reply r = h.call(Request(REQ_FSTAT));
  ASSERT_EQ(r.bytes().size(), 16 + sizeof(struct stat));
  StatReply st = h.fstat();
  EXPECT_EQ(st.result, 0);
  EXPECT_EQ(st.error, 0);
  EXPECT_EQ(st.st.st_size, 10);
  // Equal inode numbers tie the descriptor's answer to the file that the path names.
  EXPECT_EQ(st.st.st_ino, h.stat(dir / "a").st.st_ino);
}

TEST(Seek, BlockIsTheFullPositionAndResultItsLowBits) {
  TempDir dir;
  write_file(dir / "a", "0123456789");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "a", O_RDONLY).result, 0);

  // 8 bytes of header, 4 of result, 4 of error and 8 of position make 24.
  Reply raw = h.call(Request(REQ_SEEK).i64(4).i32(SEEK_SET));
  EXPECT_EQ(raw.bytes().size(), 24u);
  EXPECT_EQ(raw.header.length, 16u);

  // The low 32 bits of 2^32 are all zero, so result is 0 while position holds the full value.
  // Seeking past the end does not grow the file, which is why SEEK_END below still gives 10.
  PositionReply far = h.seek(int64_t{1} << 32, SEEK_SET);
  EXPECT_EQ(far.result, 0);
  EXPECT_EQ(far.error, 0);
  EXPECT_EQ(far.position, int64_t{1} << 32);

  PositionReply end = h.seek(0, SEEK_END);
  EXPECT_EQ(end.result, 10);
  EXPECT_EQ(end.position, 10);
  DataReply at_end = h.read(4);
  EXPECT_EQ(at_end.result, 0);
  EXPECT_EQ(at_end.data, "");

  // A known position, neither the start nor the end, lets the last check prove that the refused
  // seek moved nothing.
  ASSERT_EQ(h.seek(3, SEEK_SET).position, 3);
  PositionReply bad = h.seek(0, 12345);
  EXPECT_EQ(bad.result, -1);
  EXPECT_EQ(bad.error, EINVAL);
  EXPECT_EQ(bad.position, -1);
  EXPECT_EQ(h.seek(0, SEEK_CUR).position, 3);
}

TEST(Truncate, SetsTheLengthWithoutMovingThePosition) {
  TempDir dir;
  write_file(dir / "a", "0123456789");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "a", O_RDWR).result, 0);
  // Position 7 lies beyond the cut to 4 and inside the growth to 100, so either step would show if
  // it moved the position.
  ASSERT_EQ(h.seek(7, SEEK_SET).position, 7);

  EXPECT_EQ(h.truncate(4).result, 0);
  EXPECT_EQ(fs::file_size(dir / "a"), 4u);
  EXPECT_EQ(h.truncate(100).result, 0);
  EXPECT_EQ(fs::file_size(dir / "a"), 100u);
  EXPECT_EQ(h.seek(0, SEEK_CUR).position, 7);

  Status negative = h.truncate(-1);
  EXPECT_EQ(negative.result, -1);
  EXPECT_EQ(negative.error, EINVAL);
  EXPECT_EQ(fs::file_size(dir / "a"), 100u);
}

TEST(Mkstemp, CreatesTheCurrentFileWithTheExactMode) {
  TempDir dir;
  write_file(dir / "old", "old");
  const std::string name_template = dir / "tmp.XXXXXX";
  // Under this mask a plain creation with 0640 would end up as 0600, so the permission check below
  // can tell the difference.
  Helper h = start_helper(with_umask(077));
  ASSERT_GE(h.open(dir / "old", O_RDONLY).result, 0);

  Reply r = h.call(Request(REQ_MKSTEMP).u16(0644).field(name_template));
  // Result, error and the name's count take 4 bytes each, 12 in all, followed by the name at the
  // template's length.
  ASSERT_EQ(r.header.length, 12 + name_template.size());
  DataReply made = h.mkstemp(name_template, 0640);
  ASSERT_GE(made.result, 0);
  EXPECT_EQ(made.error, 0);
  ASSERT_EQ(made.data.size(), name_template.size());
  // Only the six trailing X's may change; the directory and prefix must come back as sent.
  EXPECT_EQ(made.data.substr(0, made.data.size() - 6),
            name_template.substr(0, made.data.size() - 6));
  EXPECT_NE(made.data, name_template);
  // The mode is applied after creation, so the mask does not reduce it.
  EXPECT_EQ(fs::status(made.data).permissions(), fs::perms(0640));

  auto held = open_files(h.pid());
  EXPECT_EQ(held.count(dir / "old"), 0u);
  EXPECT_EQ(held.count(made.data), 1u);
  EXPECT_EQ(h.write("new").result, 3);  // open for reading and writing
  // pread takes its own offset, so it finds the text although the write left the position at 3.
  EXPECT_EQ(h.pread(3, 0).data, "new");
}

TEST(Mkstemp, FailureStillSendsTheTemplateAndLeavesNoCurrentFile) {
  TempDir dir;
  write_file(dir / "old", "old");
  const std::string name_template = dir / "missing/tmp.XXXXXX";
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "old", O_RDONLY).result, 0);
  DataReply made = h.mkstemp(name_template, 0600);
  EXPECT_EQ(made.result, -1);
  EXPECT_EQ(made.error, ENOENT);
  // Only the length is compared, because a failed attempt may already have replaced the X's.
  EXPECT_EQ(made.data.size(), name_template.size());
  EXPECT_EQ(h.fstat().error, EBADF);

  // Without the trailing X's the template is refused before any name is tried, so it comes back
  // unchanged.
  DataReply bad = h.mkstemp(dir / "no-xs", 0600);
  EXPECT_EQ(bad.result, -1);
  EXPECT_EQ(bad.error, EINVAL);
  EXPECT_EQ(bad.data, dir / "no-xs");
}

}  // namespace
}  // namespace zfa::test
