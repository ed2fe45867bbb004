// SPDX-License-Identifier: MIT
// The zfa path subcommands, run as a user would run them.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

TEST(ZfaPaths, MakeLinkInspectAndRemove) {
  TempDir dir;
  std::string tree = dir / "a/b/c";
  ZfaRun r = run_zfa({"mkdir", "-p", "-m", "750", tree});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(tree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  r = run_zfa({"ln", "-s", "a/b", dir / "link"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_zfa({"readlink", dir / "link"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a/b\n");

  r = run_zfa({"stat", dir / "link"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  File: " + (dir / "link") + " -> a/b\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("symbolic link"), std::string::npos);
  r = run_zfa({"stat", "-L", tree});
  EXPECT_NE(r.out.find("directory"), std::string::npos);
  // Owned by whoever runs the suite, shown as stat shows it.
  const passwd* owner = getpwuid(geteuid());
  char uid[64];
  std::snprintf(uid, sizeof uid, "Uid: (%5u/%8s)", static_cast<unsigned>(geteuid()),
                owner != nullptr ? owner->pw_name : "UNKNOWN");
  EXPECT_NE(r.out.find(std::string("Access: (0750/drwxr-x---)  ") + uid), std::string::npos)
      << r.out;

  r = run_zfa({"mv", dir / "link", dir / "moved"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_zfa({"chmod", "4711", tree});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::stat(tree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04711u);

  r = run_zfa({"rm", dir / "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot remove '" + (dir / "a") + "': Is a directory\n");
  r = run_zfa({"rmdir", dir / "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: failed to remove '" + (dir / "a") + "': Directory not empty\n");
  r = run_zfa({"rm", "-r", dir / "a", dir / "moved"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "moved"));
}

TEST(ZfaPaths, FailuresAreReportedAsCoreutilsReportThem) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::string missing = dir / "missing";
  const Case cases[] = {
      {{"rm", missing}, "zfa: cannot remove '" + missing + "': No such file or directory\n"},
      {{"stat", missing}, "zfa: cannot stat '" + missing + "': No such file or directory\n"},
      {{"mkdir", missing + "/x"},
       "zfa: cannot create directory '" + missing + "/x': No such file or directory\n"},
      {{"mv", missing, dir / "x"},
       "zfa: cannot stat '" + missing + "': No such file or directory\n"},
      {{"readlink", "-v", dir.path().string()},
       "zfa: " + dir.path().string() + ": Invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ZfaRun r = run_zfa(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(run_zfa({"rm", "-f", missing}).status, 0);
}

// As mkdir does: -m is the mode of the last level; the parents get the default mode with u+wx.
TEST(ZfaPaths, MkdirParentsGetTheDefaultModeAndOnlyTheLastLevelGetsM) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ZfaRun r = run_zfa({"mkdir", "-p", "-m", "500", dir / "p1/p2/p3"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode_of(dir / "p1"), (0777 & ~mask) | 0300);
  EXPECT_EQ(mode_of(dir / "p1/p2"), (0777 & ~mask) | 0300);
  EXPECT_EQ(mode_of(dir / "p1/p2/p3"), 0500u);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// As mv does: a regular file goes to another file system as a copy with its mode, then the
// source is removed; an existing destination is replaced as rename replaces it (its other links
// keep their bytes, a link there is not followed); a symbolic link goes as a link; a directory
// stays where it is and the message says why.
TEST(ZfaPaths, MvToAnotherFileSystemCopiesAFileAndRefusesADirectory) {
  TempDir here;
  OtherFileSystem other(here.path());
  if (other.path.empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  const std::string& there = other.path;
  write_file(here / "f", "moving\n");
  ::chmod((here / "f").c_str(), 0604);
  write_file(there + "/f", "kept\n");
  ASSERT_EQ(::link((there + "/f").c_str(), (there + "/other").c_str()), 0);
  write_file(here / "g", "second\n");
  write_file(there + "/aside", "aside\n");
  ASSERT_EQ(::symlink("aside", (there + "/g").c_str()), 0);
  ASSERT_EQ(::symlink("f", (here / "lnk").c_str()), 0);
  std::filesystem::create_directory(here / "d");
  ZfaRun r = run_zfa({"mv", here / "f", here / "g", here / "lnk", there});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(here / "f"));
  EXPECT_EQ(read_file(there + "/f"), "moving\n");
  EXPECT_EQ(mode_of(there + "/f") & 07777, 0604u);
  EXPECT_EQ(read_file(there + "/other"), "kept\n");
  EXPECT_EQ(read_file(there + "/g"), "second\n");
  EXPECT_EQ(read_file(there + "/aside"), "aside\n");
  EXPECT_TRUE(S_ISLNK(mode_of(there + "/lnk")));
  EXPECT_FALSE(std::filesystem::is_symlink(here / "lnk"));
  EXPECT_EQ(std::filesystem::read_symlink(there + "/lnk"), "f");

  r = run_zfa({"mv", here / "d", there + "/d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot move '" + here / "d" + "' to '" + there +
                       "/d': a directory is not moved to another file system, as the helper "
                       "cannot keep the owners and times of what is in it: Invalid cross-device "
                       "link\n");
  EXPECT_TRUE(std::filesystem::is_directory(here / "d"));
  EXPECT_FALSE(std::filesystem::exists(there + "/d"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(there), {}), 5);  // nothing else

  // -v says it as mv says a move across: copied, then removed.
  write_file(here / "v", "verbose\n");
  r = run_zfa({"mv", "-v", here / "v", there});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "copied '" + here / "v" + "' -> '" + there + "/v'\nremoved '" + here / "v" + "'\n");
}

// The copy belongs to the identity that made it: a set-user-ID file of another owner must not
// become a set-user-ID file of root, so the set-id bits go when the owner or group is not kept.
TEST(ZfaPaths, MvToAnotherFileSystemDropsSetIdBitsThatWouldChangeHands) {
  ZFA_REQUIRE_ROOT();
  TempDir here;
  OtherFileSystem other(here.path());
  if (other.path.empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  write_file(here / "prog", "#!/bin/sh\n");
  ASSERT_EQ(::chown((here / "prog").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((here / "prog").c_str(), 06755), 0);
  ZfaRun r = run_zfa({"mv", here / "prog", other.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(other.path + "/prog") & 07777, 0755u);
}

// A user's own set-id file keeps its bits across file systems, as mv keeps them: they are given
// after the bytes, since a write by anyone but root clears them.
TEST(ZfaPaths, MvToAnotherFileSystemAsAUserKeepsTheSetIdBitsOfItsOwnFile) {
  ZFA_REQUIRE_ROOT();
  TempDir here;
  OtherFileSystem other(here.path(), 65534);
  if (other.path.empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  ASSERT_EQ(::chmod(here.path().c_str(), 0777), 0);
  write_file(here / "prog", "#!/bin/sh\n");
  ASSERT_EQ(::chown((here / "prog").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((here / "prog").c_str(), 06755), 0);
  ZfaRun r = run_zfa({"--as", "65534:65534", "mv", here / "prog", other.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(other.path + "/prog") & 07777, 06755u);
  EXPECT_EQ(read_file(other.path + "/prog"), "#!/bin/sh\n");
}

// A move across whose rename fails removes its fresh copy; where that cannot be removed either
// (every helper's unlink refused, as by a file system that will not let it go), the message
// names it.
TEST(ZfaPaths, MvToAnotherFileSystemNamesAPartialCopyItCannotRemove) {
  TempDir here;
  OtherFileSystem other(here.path());
  if (other.path.empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  write_file(here / "f", "moving\n");
  Programs programs;
  programs.helper = ZFA_TEST_SWAPPING_HELPER;
  programs.confine = false;
  for (const bool unlink_refused : {false, true}) {
    SCOPED_TRACE(unlink_refused ? "its unlink refused" : "its unlink let through");
    // The first rename is the one that finds the other file system; the second takes the copy
    // over the destination.
    const std::string fail = "REQ_RENAME 2 " + std::to_string(EACCES) +
                             (unlink_refused ? " REQ_UNLINK 1 " + std::to_string(EPERM) : "");
    ZfaRun r = run_zfa(
        {"mv", here / "f", other.path}, "", [&] { setenv("ZFA_SWAP_FAIL", fail.c_str(), 1); },
        programs);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(other.path))
      left.push_back(e.path().string());
    const std::string cannot_move =
        "zfa: cannot move '" + here / "f" + "' to '" + other.path + "/f': Permission denied\n";
    if (!unlink_refused) {
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(r.err, cannot_move);
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(r.err, "zfa: cannot remove the partial copy '" + left[0] +
                         "': Operation not permitted\n" + cannot_move);
    std::filesystem::remove(left[0]);
  }
  EXPECT_EQ(read_file(here / "f"), "moving\n");
}

TEST(ZfaPaths, RmRNamesTheEntryThatCouldNotBeRemovedAndGoesOn) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  std::filesystem::create_directories(dir / "top/a/locked");
  write_file(dir / "top/a/locked/x", "");
  write_file(dir / "top/b", "");
  ::chmod((dir / "top/a/locked").c_str(), 0555);
  ::chmod((dir / "top").c_str(), 0777);
  ::chmod((dir / "top/a").c_str(), 0777);
  ZfaRun r = run_zfa({"--as", "nobody", "rm", "-r", dir / "top"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot remove '" + dir / "top/a/locked/x" + "': Permission denied\n");
  // As rm -r, it goes on past the failure: only the entry and the directories above it remain.
  EXPECT_FALSE(std::filesystem::exists(dir / "top/b"));
  EXPECT_TRUE(std::filesystem::exists(dir / "top/a/locked/x"));
}

TEST(ZfaPaths, RunsUnderTheIdentityOfAs) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "root-only").c_str(), 0755), 0);
  std::string target = dir / "root-only/x";
  ZfaRun r = run_zfa({"--as", "65534:65534", "mkdir", target});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot create directory '" + target + "': Permission denied\n");
  ASSERT_EQ(::chmod((dir / "root-only").c_str(), 0777), 0);
  r = run_zfa({"--as", "65534:65534", "mkdir", target});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace zfa::test
