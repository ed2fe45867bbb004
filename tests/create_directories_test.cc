// SPDX-License-Identifier: MIT
// create_directories: mkdir -p as one call. Each case runs in a fresh working directory and
// checks the answer and the modes of what it made.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

Helper helper_in(const std::string& cwd) {
  Options o = helper_options();
  o.before_exec = [cwd] {
    umask(022);
    if (chdir(cwd.c_str()) != 0) _exit(127);
  };
  return start_helper(o);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CreateDirectories, MakesWhatIsMissingAndAcceptsADirectoryThatIsThere) {
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> dirs_before, files_before;
    std::vector<std::pair<std::string, std::string>> links_before;  // name, content
    int error;
  };
  const Case cases[] = {
      {"three missing levels", "a/b/c", {}, {}, {}, 0},
      {"one missing level", "a/b", {"a"}, {}, {}, 0},
      {"already a directory", "a/b", {"a", "a/b"}, {}, {}, 0},
      {"a link to a directory", "l", {"d"}, {}, {{"l", "d"}}, 0},
      {"trailing slash, nothing there", "a/b/", {}, {}, {}, 0},
      {"doubled slashes", "a//b//c", {}, {}, {}, 0},
      {"a file in its place", "a/f", {"a"}, {"a/f"}, {}, EEXIST},
      {"a file as a parent", "f/b/c", {}, {"f"}, {}, ENOTDIR},
      {"a dangling link in its place", "l", {}, {}, {{"l", "missing"}}, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& d : c.dirs_before)
      fs::create_directory(dir.path() / d);
    for (const auto& f : c.files_before)
      write_file(dir / f, "x");
    for (const auto& [name, content] : c.links_before)
      fs::create_directory_symlink(content, dir.path() / name);
    Helper h = helper_in(dir.path());
    Status s = h.create_directories(c.path, 0700);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.result, c.error == 0 ? 0 : -1);
    if (c.error == 0) {
      EXPECT_TRUE(fs::is_directory(dir.path() / c.path));
    }
  }
}

TEST(CreateDirectories, TheModeGoesToTheLastLevelAndTheParentsGetWhatMkdirPGives) {
  TempDir dir;
  Helper h = helper_in(dir.path());
  ASSERT_TRUE(h.create_directories(dir / "p/q/last", 0710).ok());
  EXPECT_EQ(mode_of(dir.path() / "p"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "p/q"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "p/q/last"), 0710u);
  ASSERT_TRUE(h.create_directories(dir / "r/s", 0700, 0750).ok());
  EXPECT_EQ(mode_of(dir.path() / "r"), 0750u);
  EXPECT_EQ(mode_of(dir.path() / "r/s"), 0700u);
  // The command itself keeps its answer for a path that exists.
  Status again = h.mkdir_parents(dir / "p/q/last", 0700);
  EXPECT_EQ(again.result, -1);
  EXPECT_EQ(again.error, EEXIST);
  EXPECT_TRUE(h.create_directories(dir / "p/q/last", 0700).ok());
  EXPECT_EQ(mode_of(dir.path() / "p/q/last"), 0710u) << "an existing level is left as it is";
}

// Under an identity that may not write where a parent is missing: the mkdir that failed, not
// the ENOENT that follows from it.
TEST(CreateDirectories, AParentThatCannotBeMadeIsWhatTheAnswerNames) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  fs::create_directory(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms(0755));
  Helper h = helper_in(dir.path());
  ASSERT_TRUE(h.set_identity(65534, 65534).ok());
  Status s = h.create_directories(dir / "locked/a/b", 0700);
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.error, EACCES);
  EXPECT_FALSE(fs::exists(dir.path() / "locked/a"));
}

}  // namespace
}  // namespace zfa::test
