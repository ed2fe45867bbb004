// SPDX-License-Identifier: MIT
// Directory creation, with and without the walk that makes missing parents. Each case runs in a
// fresh working directory and checks the reply and the tree the calls left.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// Starts a helper whose working directory is `cwd`.
Helper helper_in(const std::string& cwd, mode_t mask = 022) {
  Options o = helper_options();
  o.before_exec = [cwd, mask] {
    umask(mask);
    if (chdir(cwd.c_str()) != 0) _exit(127);
  };
  return start_helper(o);
}

struct Case {
  const char* what;
  uint32_t code;
  std::string path;  // "@" stands for the working directory's absolute path
  std::vector<std::string> dirs_before, files_before;
  int result, error;
  std::vector<std::string> dirs_after;  // every directory under the working directory afterwards
};

std::vector<std::string> directories_under(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) found.push_back(fs::relative(e.path(), root));
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Mkdir, WalksBackAndForwardAlongThePath) {
  const Case cases[] = {
      {"absolute, three missing levels",
       REQ_MKDIR_PARENTS,
       "@/a/b/c",
       {},
       {},
       0,
       0,
       {"a", "a/b", "a/b/c"}},
      {"relative, three missing levels",
       REQ_MKDIR_PARENTS,
       "x/y/z",
       {},
       {},
       0,
       0,
       {"x", "x/y", "x/y/z"}},
      {"parent exists", REQ_MKDIR_PARENTS, "x/y", {"x"}, {}, 0, 0, {"x", "x/y"}},
      {"trailing slash", REQ_MKDIR_PARENTS, "x/y/", {}, {}, -1, EEXIST, {"x", "x/y"}},
      {"whole path exists", REQ_MKDIR_PARENTS, "x", {"x"}, {}, -1, EEXIST, {"x"}},
      {"whole path is a file", REQ_MKDIR_PARENTS, "f", {}, {"f"}, -1, EEXIST, {}},
      {"file in the path", REQ_MKDIR_PARENTS, "f/y", {}, {"f"}, -1, ENOTDIR, {}},
      {"doubled slash before the last level",
       REQ_MKDIR_PARENTS,
       "x//y",
       {},
       {},
       0,
       0,
       {"x", "x/y"}},
      {"doubled slashes between missing levels",
       REQ_MKDIR_PARENTS,
       "a//b//c",
       {},
       {},
       -1,
       EEXIST,
       {"a", "a/b"}},
      {"empty path", REQ_MKDIR_PARENTS, "", {}, {}, -1, ENOENT, {}},
      // The walk goes over the whole field; every call sees its prefix up to the zero byte, so
      // the last one finds "p/q" made by the one before.
      {"zero byte in the path",
       REQ_MKDIR_PARENTS,
       std::string("p/q\0/r", 6),
       {},
       {},
       -1,
       EEXIST,
       {"p", "p/q"}},
      {"single mkdir, exists", REQ_MKDIR, "x", {"x"}, {}, -1, EEXIST, {"x"}},
      {"single mkdir, file exists", REQ_MKDIR, "f", {}, {"f"}, -1, EEXIST, {}},
      {"single mkdir makes no parents", REQ_MKDIR, "x/y/z", {}, {}, -1, ENOENT, {}},
      {"single mkdir", REQ_MKDIR, "x", {}, {}, 0, 0, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& d : c.dirs_before)
      fs::create_directory(dir / d);
    for (const auto& f : c.files_before)
      std::ofstream(dir / f) << "x";
    std::string path = c.path;
    if (path.starts_with("@")) path = dir.path().string() + path.substr(1);
    Helper h = helper_in(dir.path());
    Reply raw = h.call(Request(c.code).u16(0755).field(path));
    ASSERT_EQ(raw.bytes().size(), 16u);
    EXPECT_EQ(raw.header.code, c.code);
    int32_t result, error;
    std::memcpy(&result, raw.payload.data(), 4);
    std::memcpy(&error, raw.payload.data() + 4, 4);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.error);
    std::vector<std::string> want = c.dirs_after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(directories_under(dir.path()), want);
  }
}

// A working directory that was removed: no level of a relative path can be made, and the walk
// back ends at the first level without making a call for an empty prefix.
TEST(Mkdir, RemovedWorkingDirectory) {
  TempDir dir;
  std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  Helper h = helper_in(gone);
  h.echo();  // the helper is in place before its directory goes
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  for (const char* path : {"x", "x/y/z"}) {
    SCOPED_TRACE(path);
    Status s = h.mkdir_parents(path, 0755);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.error, ENOENT);
  }
  EXPECT_TRUE(directories_under(dir.path()).empty());
}

TEST(Mkdir, EveryLevelGetsTheModeLessTheInheritedMask) {
  TempDir dir;
  Helper h = helper_in(dir.path(), 027);
  ASSERT_TRUE(h.mkdir_parents("a/b/c", 0775).ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / level).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << level;
  }
}

TEST(Mkdir, RefusedLevelUnderASwitchedIdentity) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  std::string top = dir / "top";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);  // only root may write in it
  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  Helper h = start_helper(o);
  ASSERT_TRUE(h.set_identity(12345, 12345).ok());
  Status s = h.mkdir_parents(top + "/p/q", 0755);
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.error, EACCES);
  EXPECT_TRUE(directories_under(top).empty());
}

TEST(Mkdir, MalformedRequestsEndTheHelperUnanswered) {
  const Request cases[] = {
      Request(REQ_MKDIR).u16(0755).field("x").raw("y"),
      Request(REQ_MKDIR_PARENTS).u16(0755).u32(9).raw("x"),
      Request(REQ_MKDIR_PARENTS).u16(0755),
      Request(REQ_MKDIR).raw("x"),
  };
  for (const auto& request : cases) {
    TempDir dir;
    Helper h = helper_in(dir.path());
    h.send(request);
    Ending end = await_end(h);
    EXPECT_EQ(end.status, exited(255));
    EXPECT_EQ(end.unread, "");
    EXPECT_TRUE(directories_under(dir.path()).empty());
  }
}

}  // namespace
}  // namespace zfa::test
