// SPDX-License-Identifier: MIT
// Whole-file copy.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = kTransferLimit;

Options with_umask(mode_t mask) {
  Options o = helper_options();
  o.before_exec = [mask] { umask(mask); };
  return o;
}

void expect_status(const Status& s, int result, int error) {
  EXPECT_EQ(s.result, result);
  EXPECT_EQ(s.error, error);
}

TEST(Copy, CopiesEveryByteAroundTheBufferSize) {
  TempDir dir;
  Helper h = start_helper(with_umask(022));
  for (size_t size : {size_t{0}, size_t{1}, kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string src = dir / "src", dst = dir / ("dst" + std::to_string(size));
    const std::string data = pattern(size);
    write_file(src, data);
    Reply r = h.call(Request(REQ_COPY).u16(0666).field(src).field(dst));
    EXPECT_EQ(r.bytes().size(), 16u);
    EXPECT_EQ(r.payload, std::string(8, '\0'));
    EXPECT_TRUE(read_file(dst) == data);
    EXPECT_EQ(fs::status(dst).permissions(), fs::perms(0644));
  }
}

// Across file systems the kernel's copy within one file system is refused, and the bytes take
// another way; they must arrive whole and in order both ways.
TEST(Copy, AcrossFileSystemsEveryByteArrives) {
  TempDir dir;
  struct stat here, there;
  if (::stat("/dev/shm", &there) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string other = "/dev/shm/zfa-test-XXXXXX";
  ASSERT_NE(mkdtemp(other.data()), nullptr);
  const std::string data = pattern(kLimit + 12345);
  write_file(dir / "src", data);
  Helper h = start_helper();
  expect_status(h.copy(dir / "src", other + "/dst", 0600), 0, 0);
  expect_status(h.copy(other + "/dst", dir / "back", 0600), 0, 0);
  const bool there_whole = read_file(other + "/dst") == data;
  fs::remove_all(other);
  EXPECT_TRUE(there_whole);
  EXPECT_TRUE(read_file(dir / "back") == data);
}

// A file with data around a hole, or ending in one: `pieces` of data at the given offsets, and
// the length `size`. Made with pwrite and ftruncate, so the file system leaves the rest unwritten.
struct SparseShape {
  const char* what;
  std::vector<std::pair<off_t, size_t>> pieces;
  off_t size;
};

std::string make_sparse(const std::string& path, const SparseShape& shape) {
  std::string expected(static_cast<size_t>(shape.size), '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  for (const auto& [offset, length] : shape.pieces) {
    const std::string data = pattern(length);
    EXPECT_EQ(::pwrite(fd, data.data(), length, offset), static_cast<ssize_t>(length));
    expected.replace(static_cast<size_t>(offset), length, data);
  }
  EXPECT_EQ(::ftruncate(fd, shape.size), 0);
  ::close(fd);
  return expected;
}

blkcnt_t blocks_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

// A hole stays a hole: the copy reads back the same, answers as any copy does, and takes no more
// blocks than its source, on the same file system and on another one, whether the destination
// is new or a longer file.
TEST(Copy, HolesStayHoles) {
  constexpr off_t kMiB = off_t{1} << 20;
  const SparseShape shapes[] = {
      {"a 4 MiB hole between data", {{0, 65536}, {4 * kMiB + 65536, 65536}}, 4 * kMiB + 131072},
      {"a 4 MiB hole at the end", {{0, 65536}}, 4 * kMiB + 65536},
      {"only a hole", {}, 4 * kMiB},
  };
  TempDir dir;
  make_sparse(dir / "probe", shapes[1]);
  if (blocks_of(dir / "probe") * 512 >= shapes[1].size)
    GTEST_SKIP() << "this file system keeps no holes";
  std::vector<std::string> places{dir.path().string()};
  std::string other = "/dev/shm/zfa-test-XXXXXX";
  struct stat here, there;
  if (::stat("/dev/shm", &there) == 0 && ::stat(dir.path().c_str(), &here) == 0 &&
      here.st_dev != there.st_dev && mkdtemp(other.data()) != nullptr)
    places.push_back(other);
  Helper h = start_helper();
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::string src = dir / "sparse";
    const std::string expected = make_sparse(src, shape);
    for (const std::string& place : places) {
      SCOPED_TRACE(place);
      const std::string dst = place + "/copy";
      // Onto a new name, then onto a longer file of other bytes, which must not show in a hole.
      for (int round = 0; round < 2; ++round) {
        expect_status(h.copy(src, dst, 0600), 0, 0);
        EXPECT_TRUE(read_file(dst) == expected) << "round " << round;
        EXPECT_LE(blocks_of(dst), blocks_of(src)) << "round " << round;
        write_file(dst, std::string(static_cast<size_t>(shape.size) + 4096, 'o'));
      }
      fs::remove(dst);
    }
  }
  if (places.size() > 1) fs::remove_all(other);
}

// A file just created exclusively by another request can be filled through its descriptor's name
// in /proc, as a new destination is: every byte, holes kept, and the mode it was created with.
TEST(Copy, IntoAFileJustCreatedThroughItsDescriptor) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  TempDir dir;
  const std::string expected = make_sparse(
      dir / "src", {"data around a hole", {{0, 4096}, {1 << 20, 4096}}, (1 << 20) + 8192});
  Helper h = start_helper(with_umask(022));
  const Status created = h.open(dir / "new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0640);
  ASSERT_GE(created.result, 0);
  const std::string through = "/proc/self/fd/" + std::to_string(created.result);
  expect_status(h.copy(dir / "src", through, 0600), 0, 0);
  EXPECT_TRUE(read_file(dir / "new") == expected);
  EXPECT_LE(blocks_of(dir / "new"), blocks_of(dir / "src"));
  EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0640));
}

TEST(Copy, ExistingDestinationIsTruncatedAndKeepsItsMode) {
  TempDir dir;
  write_file(dir / "src", "short");
  write_file(dir / "dst", "a much longer old content");
  fs::permissions(dir / "dst", fs::perms(0604));
  Helper h = start_helper();
  expect_status(h.copy(dir / "src", dir / "dst", 0600), 0, 0);
  EXPECT_EQ(read_file(dir / "dst"), "short");
  EXPECT_EQ(fs::status(dir / "dst").permissions(), fs::perms(0604));
}

TEST(Copy, SourceThatCannotBeCopiedLeavesTheDestinationAlone) {
  TempDir dir;
  fs::create_directory(dir / "subdir");
  struct Case {
    std::string source;
    int error;
  };
  const Case cases[] = {{dir / "missing", ENOENT}, {dir / "subdir", EISDIR}};
  Helper h = start_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    write_file(dir / "dst", "keep me");
    expect_status(h.copy(c.source, dir / "dst", 0600), -1, c.error);
    EXPECT_EQ(read_file(dir / "dst"), "keep me");
    expect_status(h.copy(c.source, dir / "new", 0600), -1, c.error);
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
}

TEST(Copy, DestinationInAMissingDirectoryCreatesNothing) {
  TempDir dir;
  write_file(dir / "src", "data");
  Helper h = start_helper();
  expect_status(h.copy(dir / "src", dir / "missing/dst", 0600), -1, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Copy, OntoItselfIsRefusedAndTheSourceKept) {
  TempDir dir;
  const std::string data = pattern(1000);
  write_file(dir / "src", data);
  fs::create_hard_link(dir / "src", dir / "hard");
  fs::create_symlink(dir / "src", dir / "soft");
  Helper h = start_helper();
  for (const std::string& destination : {dir / "src", dir / "hard", dir / "soft"}) {
    SCOPED_TRACE(destination);
    expect_status(h.copy(dir / "src", destination, 0600), -1, EINVAL);
    EXPECT_TRUE(read_file(dir / "src") == data);
  }
  expect_status(h.copy(dir / "hard", dir / "src", 0600), -1, EINVAL);
  EXPECT_TRUE(read_file(dir / "src") == data);
}

// A file that reports no size but has content, on another file system than the destination: the
// copy within the kernel refuses or sees nothing, and the bytes still come through whole, with the
// answer of a clean copy.
TEST(Copy, FileWithoutAReportedSizeIsCopiedWhole) {
  const std::string source = "/proc/version";
  if (!fs::exists(source)) GTEST_SKIP() << "no " << source;
  TempDir dir;
  Helper h = start_helper();
  expect_status(h.copy(source, dir / "dst", 0600), 0, 0);
  EXPECT_FALSE(read_file(source).empty());
  EXPECT_EQ(read_file(dir / "dst"), read_file(source));
}

TEST(Copy, DestinationWithoutSpaceAnswersEnospc) {
  TempDir dir;
  write_file(dir / "src", pattern(kLimit + 1));
  Helper h = start_helper();
  expect_status(h.copy(dir / "src", "/dev/full", 0600), -1, ENOSPC);
  // A device is used as it is: a following copy to /dev/null succeeds.
  expect_status(h.copy(dir / "src", "/dev/null", 0600), 0, 0);
}

// A FIFO at either end would leave the helper waiting in open() for a peer that may never come
// (or in read() for a writer that never closes): it is refused at once, before the destination
// is created or truncated, and nothing passes through it.
TEST(Copy, FifoAtEitherEndIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "src", "data");
  struct Case {
    const char* name;
    std::string source, destination;
    int peer_flags;  // how the test holds the FIFO open meanwhile; 0: not at all
  };
  const Case cases[] = {
      {"source without a writer", dir / "fifo", dir / "new", 0},
      {"source with a writer", dir / "fifo", dir / "dst", O_RDWR},
      {"destination without a reader", dir / "src", dir / "fifo", 0},
      {"destination with a reader", dir / "src", dir / "fifo", O_RDONLY},
  };
  Helper h = start_helper();
  h.set_reply_timeout(std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "dst", "keep me");
    int peer = c.peer_flags != 0 ? open((dir / "fifo").c_str(), c.peer_flags | O_NONBLOCK) : -1;
    if (c.peer_flags == O_RDWR) {
      ASSERT_EQ(write(peer, "xy", 2), 2);
    }
    expect_status(h.copy(c.source, c.destination, 0600), -1, EINVAL);
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(read_file(dir / "dst"), "keep me");
    if (peer >= 0) {
      char buf[16];
      // What the writer left is still there; nothing reached a reader.
      EXPECT_EQ(read(peer, buf, sizeof buf), c.peer_flags == O_RDWR ? 2 : -1);
      close(peer);
    }
  }
}

// The ends are opened without waiting and then put back into blocking mode: a terminal that
// takes the bytes more slowly than they come gets all of them, rather than a failed write.
TEST(Copy, SlowTerminalAsDestinationGetsEveryByte) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal";
  const std::string terminal = ptsname(master);
  // Held open throughout, so that the terminal keeps its raw mode and the master never reads
  // the end of a terminal that nobody has open.
  int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  TempDir dir;
  const std::string data = pattern(1 << 20);
  write_file(dir / "src", data);
  std::string arrived;
  std::thread reader([&] {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (arrived.size() < data.size() && poll(&p, 1, 5000) == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      arrived.append(buf, static_cast<size_t>(n));
    }
  });
  Helper h = start_helper();
  h.set_reply_timeout(std::chrono::seconds(20));
  Status s{};
  EXPECT_NO_THROW(s = h.copy(dir / "src", terminal, 0600));
  reader.join();
  close(slave);
  close(master);
  expect_status(s, 0, 0);
  EXPECT_TRUE(arrived == data) << arrived.size() << " of " << data.size() << " bytes arrived";
}

TEST(Copy, CurrentFileIsUntouched) {
  TempDir dir;
  write_file(dir / "current", "0123456789");
  write_file(dir / "src", "data");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "current", O_RDONLY).result, 0);
  ASSERT_EQ(h.read(3).data, "012");
  expect_status(h.copy(dir / "src", dir / "dst", 0600), 0, 0);
  expect_status(h.copy(dir / "missing", dir / "dst", 0600), -1, ENOENT);
  EXPECT_EQ(h.read(3).data, "345");
  EXPECT_EQ(h.seek(0, SEEK_CUR).position, 6);
}

TEST(Copy, MalformedRequestEndsTheHelperWithoutCopying) {
  TempDir dir;
  write_file(dir / "src", "data");
  Helper h = start_helper();
  h.send(Request(REQ_COPY).u16(0600).field(dir / "src").field(dir / "dst").raw("x"));
  h.close_requests();
  Ending end = await_end(h);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_EQ(end.unread, "");
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

}  // namespace
}  // namespace zfa::test
