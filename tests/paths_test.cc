// SPDX-License-Identifier: MIT
// Status queries, links, link content, mode changes and renames.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

// Each case is asked twice, once as a raw request to check the frame and once through the client
// call to check the decoded reply. The values expected on success come from this process's own
// stat() or lstat() on the same path.
TEST(Status, FollowsOrDescribesLinks) {
  TempDir dir;
  write_file(dir / "file", "12345");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool follow;
    int result, error;
    // Compared only when the query succeeds; failing cases put 0 here.
    mode_t type;
  };
  const Case cases[] = {
      {"file", true, 0, 0, S_IFREG},        {"file", false, 0, 0, S_IFREG},
      {"link", true, 0, 0, S_IFREG},        {"link", false, 0, 0, S_IFLNK},
      {"dangling", true, -1, ENOENT, 0},    {"dangling", false, 0, 0, S_IFLNK},
      {"missing", true, -1, ENOENT, 0},     {"missing", false, -1, ENOENT, 0},
      {"file/below", true, -1, ENOTDIR, 0},
  };
  Helper h = start_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.follow ? " stat" : " lstat"));
    Request req(c.follow ? REQ_STAT : REQ_LSTAT);
    Reply raw = h.call(req.field(dir / c.name));
    // Eight bytes of header, four each for result and error, then the whole status record, which
    // is sent even when the query fails. The header's length leaves out the header itself, hence 8
    // and not 16 below. A wrong size must stop the test, because substr(8) further down throws on
    // a shorter payload.
    ASSERT_EQ(raw.bytes().size(), 16 + sizeof(struct stat));
    EXPECT_EQ(raw.header.length, 8 + sizeof(struct stat));
    EXPECT_EQ(raw.header.code, req.code());
    StatReply r = c.follow ? h.stat(dir / c.name) : h.lstat(dir / c.name);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.error, c.error);
    if (c.result == 0) {
      struct stat want {};
      ASSERT_EQ(
          c.follow ? ::stat((dir / c.name).c_str(), &want) : ::lstat((dir / c.name).c_str(), &want),
          0);
      EXPECT_EQ(r.st.st_mode & S_IFMT, c.type);
      EXPECT_EQ(r.st.st_ino, want.st_ino);
      EXPECT_EQ(r.st.st_size, want.st_size);
    } else {
      // A failed query sends a record of zero bytes, nothing left over in memory.
      EXPECT_EQ(raw.payload.substr(8), std::string(sizeof(struct stat), '\0'));
    }
  }
}

TEST(Status, PathEndsAtItsFirstZeroByteAndAnEmptyPathFails) {
  TempDir dir;
  write_file(dir / "file", "x");
  Helper h = start_helper();
  // The length 9 is given because the literal starts with a zero byte, and without a count the
  // string would be empty. If the helper used the bytes after the zero, the path would run through
  // a regular file and fail.
  StatReply r = h.stat(std::string(dir / "file") + std::string("\0/nothing", 9));
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(S_ISREG(r.st.st_mode));
  r = h.lstat("");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, ENOENT);
}

TEST(Readlink, ContentComesBackExactlyWithoutTerminator) {
  TempDir dir;
  const std::string content = "relative/17-bytes";
  ASSERT_EQ(content.size(), 17u);
  ASSERT_EQ(::symlink(content.c_str(), (dir / "link").c_str()), 0);
  write_file(dir / "file", "x");
  Helper h = start_helper();

  Reply raw = h.call(Request(REQ_READLINK).field(dir / "link"));
  // 12 bytes precede the content, result and error being the first eight, so 12 + 17 = 29, and the
  // frame is 37 bytes with its header. The failure further down has no content and a length of
  // just 12.
  EXPECT_EQ(raw.header.length, 29u);
  EXPECT_EQ(raw.bytes().size(), 8u + 12 + 17);
  DataReply r = h.readlink(dir / "link");
  EXPECT_EQ(r.result, 17);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.data, content);

  raw = h.call(Request(REQ_READLINK).field(dir / "file"));
  EXPECT_EQ(raw.header.length, 12u);
  r = h.readlink(dir / "file");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, EINVAL);
  EXPECT_EQ(r.data, "");
}

TEST(Links, HardAndSymbolicLinks) {
  TempDir dir;
  write_file(dir / "file", "data");
  Helper h = start_helper();

  Reply raw = h.call(Request(REQ_LINK).field(dir / "file").field(dir / "hard"));
  EXPECT_EQ(raw.bytes().size(), 16u);
  // Result 0 and error 0 compared in one go, four bytes each.
  EXPECT_EQ(raw.payload, std::string(8, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
  // A count of two shows a second name for the same file; a copy would leave it at one.
  EXPECT_EQ(st.st_nlink, 2u);

  // Content is stored as given: neither resolved nor required to exist.
  raw = h.call(Request(REQ_SYMLINK).field("../nowhere/x").field(dir / "soft"));
  EXPECT_EQ(raw.bytes().size(), 16u);
  EXPECT_EQ(h.readlink(dir / "soft").data, "../nowhere/x");

  // An existing new path is left alone.
  for (bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic ? "symlink" : "link");
    // Written anew in each round, so the second kind of link starts from the same content as the
    // first.
    write_file(dir / "taken", "keep");
    Status s = symbolic ? h.symlink("file", dir / "taken") : h.link(dir / "file", dir / "taken");
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.error, EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "keep");
  }
  Status s = h.link(dir / "missing", dir / "other");
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.error, ENOENT);
}

TEST(Chmod, PassesModeBitsUnchanged) {
  TempDir dir;
  write_file(dir / "file", "x");
  Helper h = start_helper();
  // The set-user-ID, set-group-ID and sticky bits each appear once, to show that all twelve mode
  // bits get through. Mode 0 does not hinder the stat() below, which needs search permission on
  // the folders and none on the file.
  for (uint16_t mode : {04755, 02711, 01777, 0600, 0}) {
    SCOPED_TRACE(mode);
    Reply raw = h.call(Request(REQ_CHMOD).u16(mode).field(dir / "file"));
    EXPECT_EQ(raw.bytes().size(), 16u);
    EXPECT_EQ(raw.payload, std::string(8, '\0'));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
    // The mask strips the file type from st_mode. chmod() is not subject to the umask, so the bits
    // must match exactly.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  Status s = h.chmod(dir / "missing", 0644);
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.error, ENOENT);
}

TEST(Rename, ReplacesAnExistingFile) {
  TempDir dir;
  write_file(dir / "old", "new content");
  write_file(dir / "target", "old content");
  Helper h = start_helper();
  Reply raw = h.call(Request(REQ_RENAME).field(dir / "old").field(dir / "target"));
  EXPECT_EQ(raw.bytes().size(), 16u);
  EXPECT_EQ(raw.payload, std::string(8, '\0'));
  EXPECT_EQ(read_file(dir / "target"), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir / "old"));

  ASSERT_EQ(::mkdir((dir / "full").c_str(), 0755), 0);
  // The file inside matters: rename() may replace an empty directory with another directory, and
  // only a filled one is refused with ENOTEMPTY.
  write_file(dir / "full/x", "x");
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  Status s = h.rename(dir / "empty", dir / "full");
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.error, ENOTEMPTY);
  s = h.rename(dir / "missing", dir / "x");
  EXPECT_EQ(s.error, ENOENT);
}

// Frames whose fields do not fill their payload exactly end the helper with no reply.
TEST(PathFraming, MalformedRequestsEndTheHelperUnanswered) {
  struct Case {
    const char* what;
    Request request;
  };
  // Cases with u32() write a count by hand that the data doesn't honour: 100 or 5 bytes announced
  // with a single one present. The others leave a byte over or stop before a field the command
  // needs.
  const Case cases[] = {
      {"stat, one byte more", Request(REQ_STAT).field("/").raw("x")},
      {"lstat, count past the payload", Request(REQ_LSTAT).u32(100).raw("/")},
      {"readlink, one byte more", Request(REQ_READLINK).field("/").raw("x")},
      {"link, second field missing", Request(REQ_LINK).field("/a")},
      {"symlink, one byte more", Request(REQ_SYMLINK).field("a").field("b").raw("x")},
      {"chmod, mode only", Request(REQ_CHMOD).u16(0644)},
      {"chmod, one byte of mode", Request(REQ_CHMOD).raw("x")},
      {"rename, count past the payload", Request(REQ_RENAME).field("a").u32(5).raw("b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new helper for each case, since the malformed frame ends the one it is sent to.
    Helper h = start_helper();
    h.send(c.request);
    Ending end = await_end(h);
    EXPECT_EQ(end.status, exited(255));
    EXPECT_EQ(end.unread, "");
  }
}

}  // namespace
}  // namespace zfa::test
