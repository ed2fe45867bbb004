// SPDX-License-Identifier: MIT
// Removal of one name and of whole trees.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

void make_file(const std::string& path) {
  std::ofstream(path) << "content";
}

void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Options unswitched_leak_safe() {
  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  return o;
}

Status status_of(const Reply& r) {
  Status s;
  std::memcpy(&s.result, r.payload.data(), 4);
  std::memcpy(&s.error, r.payload.data() + 4, 4);
  return s;
}

TEST(Remove, OneNameByEachCommand) {
  struct Case {
    const char* what;
    uint32_t code;
    std::string kind;  // what the name is before the request
    int result, error;
  };
  const Case cases[] = {
      {"remove file", REQ_REMOVE, "file", 0, 0},
      {"remove empty directory", REQ_REMOVE, "empty", 0, 0},  // no EISDIR left behind
      {"remove full directory", REQ_REMOVE, "full", -1, ENOTEMPTY},
      {"remove link to directory", REQ_REMOVE, "link", 0, 0},
      {"remove missing", REQ_REMOVE, "missing", -1, ENOENT},
      {"unlink file", REQ_UNLINK, "file", 0, 0},
      {"unlink directory", REQ_UNLINK, "empty", -1, EISDIR},
      {"unlink link to directory", REQ_UNLINK, "link", 0, 0},
      {"rmdir empty directory", REQ_RMDIR, "empty", 0, 0},
      {"rmdir full directory", REQ_RMDIR, "full", -1, ENOTEMPTY},
      {"rmdir file", REQ_RMDIR, "file", -1, ENOTDIR},
      {"tree of an empty directory", REQ_RMDIR_TREE, "empty", 0, 0},
      {"tree of a file", REQ_RMDIR_TREE, "file", -1, ENOTDIR},
      {"tree of a link to a directory", REQ_RMDIR_TREE, "link", -1, ENOTDIR},
      {"tree of a missing path", REQ_RMDIR_TREE, "missing", -1, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make_file(dir / "file");
    make_dir(dir / "empty");
    make_dir(dir / "full");
    make_file(dir / "full/inside");
    ASSERT_EQ(::symlink("full", (dir / "link").c_str()), 0);
    Helper h = start_helper();
    Reply raw = h.call(Request(c.code).field(dir / c.kind));
    ASSERT_EQ(raw.bytes().size(), 16u);
    EXPECT_EQ(raw.header.code, c.code);
    Status s = status_of(raw);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.error, c.error);
    if (c.kind != "missing") {
      EXPECT_EQ(exists(dir / c.kind), c.result != 0);
    }
    EXPECT_TRUE(exists(dir / "full/inside"));  // never reached through the link
  }
}

// A tree with nested, empty, hidden and linked entries; the links point inside and outside.
void build_tree(const TempDir& dir, const std::string& root) {
  make_dir(dir / "outside");
  make_file(dir / "outside/kept");
  make_file(dir / "outside-file");
  make_dir(root);
  make_file(root + "/file");
  make_file(root + "/.hidden");
  make_file(root + "/...");
  make_dir(root + "/..dir");
  make_file(root + "/..dir/x");
  make_dir(root + "/empty");
  make_dir(root + "/a");
  make_dir(root + "/a/b");
  make_dir(root + "/a/b/c");
  make_file(root + "/a/b/c/deep");
  make_dir(root + "/a/b/empty");
  for (int i = 0; i < 50; ++i)
    make_file(root + "/a/wide-" + std::to_string(i));
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside-file", (root + "/a/b/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("a/b", (root + "/to-inside").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/a/dangling").c_str()), 0);
}

TEST(RemoveTree, RemovesEverythingBelowAndLeavesLinkTargetsAlone) {
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(std::string("path suffix '") + suffix + "'");
    TempDir dir;
    build_tree(dir, dir / "tree");
    Helper h = start_helper();
    Status s = h.rmdir_tree(dir / "tree" + suffix);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.error, 0);
    EXPECT_FALSE(exists(dir / "tree"));
    EXPECT_TRUE(exists(dir / "outside/kept"));
    EXPECT_TRUE(exists(dir / "outside-file"));
  }
}

// A last component of "." or ".." names the directory itself or one above it: the tree removal
// refuses it before it removes anything, whatever slashes follow.
TEST(RemoveTree, DotAndDotDotLastComponentsAreRefused) {
  TempDir dir;
  make_dir(dir / "p");
  make_dir(dir / "p/x");
  make_file(dir / "p/x/inside");
  make_file(dir / "p/beside");
  Options o = helper_options();
  const std::string cwd = dir / "p/x";
  o.before_exec = [cwd] {
    if (chdir(cwd.c_str()) != 0) _exit(127);
  };
  Helper h = start_helper(o);
  const std::string p = dir / "p";
  for (const std::string& path :
       {std::string(".."), std::string("."), std::string("./"), std::string("../x/.."), p + "/x/..",
        p + "/x/../", p + "/x/.", p + "/x/.//"}) {
    SCOPED_TRACE(path);
    Status s = h.rmdir_tree(path);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.error, EINVAL);
    EXPECT_TRUE(exists(dir / "p/x/inside"));
    EXPECT_TRUE(exists(dir / "p/beside"));
  }
  // Names that only begin with dots are ordinary directories.
  make_dir(dir / "p/...");
  make_file(dir / "p/.../f");
  EXPECT_TRUE(h.rmdir_tree(p + "/.../").ok());
  EXPECT_FALSE(exists(dir / "p/..."));
}

// Deeper than any path the platform takes: each level is reached through its parent's
// descriptor, so only the count of open descriptors bounds the walk.
TEST(RemoveTree, TreeDeeperThanTheLongestPath) {
  TempDir dir;
  make_dir(dir / "deep");
  const std::string name(100, 'd');
  int fd = ::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 60; ++level) {  // 6000 bytes of path, past PATH_MAX
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int file = ::openat(fd, "f", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  Helper h = start_helper();
  Status s = h.rmdir_tree(dir / "deep");
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.error, 0);
  EXPECT_FALSE(exists(dir / "deep"));
}

// A file name that the directory stream of this file system yields after "l" when both are made
// in the same order as make_chain makes them (the file first): the walk then descends into "l"
// before it meets the file, and finds the file only when it reads the level again. Empty when no
// probe comes after.
std::string name_listed_after_l(const std::string& scratch) {
  for (int i = 0; i < 64; ++i) {
    const std::string dir = scratch + "/probe-" + std::to_string(i);
    const std::string name = "f" + std::to_string(i);
    if (::mkdir(dir.c_str(), 0755) != 0) return "";
    make_file(dir + "/" + name);
    if (::mkdir((dir + "/l").c_str(), 0755) != 0) return "";
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(dir))
      order.push_back(e.path().filename().string());
    fs::remove_all(dir);
    if (order.size() == 2 && order[0] == "l") return name;
  }
  return "";
}

// A chain of `depth` directories named "l" below `root`, each with the file `file` beside the
// next level, made through descriptors: the chain can be longer than any path.
void make_chain(const std::string& root, int depth, const std::string& file = "f") {
  make_dir(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    const int made = ::openat(fd, file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(made, 0);
    ::close(made);
    ASSERT_EQ(::mkdirat(fd, "l", 0755), 0);
    const int next = ::openat(fd, "l", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// What a failed removal leaves of a chain deeper than a path: rm walks it by descriptors.
void remove_deep(const std::string& path) {
  if (exists(path)) {
    EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
  }
}

// The walk holds a bounded number of levels open, whatever the depth: a chain far deeper than the
// descriptors the helper may have goes whole. Each level is let go on the way down and entered
// again on the way up, where its file, listed after the next level, is found by reading the level
// again from its start.
TEST(RemoveTree, AnyDepthUnderADescriptorLimit) {
  TempDir dir;
  const std::string root = dir / "deep";
  const std::string file = name_listed_after_l(dir.path().string());
  ASSERT_NE(file, "") << "no name is listed after \"l\" here";
  ASSERT_NO_FATAL_FAILURE(make_chain(root, 2500, file));
  Options o = helper_options();
  o.before_exec = [] {
    const rlimit few{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(127);
  };
  Helper h = start_helper(o);
  Status s = h.rmdir_tree(root);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.error, 0);
  EXPECT_FALSE(exists(root));
  remove_deep(root);
}

#ifdef __linux__
// A level that the walk let go is entered again only as the directory that it left. Here the
// level below it is moved out of the tree just before the walk climbs back from it (by a library
// preloaded into the helper, at the first ".." that it opens): the walk then stops with ENOENT,
// and removes nothing in the directory that the moved level now lies in, nor above.
TEST(RemoveTree, LevelMovedAwayBeforeTheClimbStopsTheWalk) {
  TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_NO_FATAL_FAILURE(make_chain(root, 40));
  // Deep enough that a walk going on up from the moved level would stay inside the test's folder.
  std::string outside = dir.path().string();
  for (int i = 0; i < 40; ++i)
    outside += "/s";
  ASSERT_NO_FATAL_FAILURE(fs::create_directories(outside));
  make_file(outside + "/precious");
  const std::string moved = outside + "/l";  // under its own name, as it was in the tree
  Options o = helper_options();
  o.before_exec = [moved] {
    setenv("LD_PRELOAD", ZFA_TEST_MOVE_ON_DOTDOT, 1);
    setenv("ZFA_TEST_MOVE_TO", moved.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  };
  Helper h = start_helper(o);
  Status s = h.rmdir_tree(root);
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.error, ENOENT);
  EXPECT_TRUE(exists(outside + "/precious"));
  // Moved (so the walk did climb back to a level it had let go), emptied, and left there.
  EXPECT_TRUE(exists(moved));
  EXPECT_FALSE(exists(moved + "/l"));
  EXPECT_TRUE(exists(root + "/l"));  // the levels above stay
}
#endif

// Under a switched identity a failure deep in the tree is the one reported, and the walk stops
// there: the directory and what was not reached stay.
TEST(RemoveTree, DeepestFailureIsReported) {
  ZFA_REQUIRE_ROOT();
  constexpr uid_t kUser = 12345;
  struct Case {
    const char* what;
    mode_t locked_mode;
    int error;
  };
  const Case cases[] = {
      {"subdirectory that may not be read", 0300, EACCES},
      {"subdirectory that may not be written", 0500, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string root = dir / "tree";
    make_dir(root);
    make_dir(root + "/a");
    make_dir(root + "/a/locked");
    make_file(root + "/a/locked/stays");
    for (const auto& e : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(root.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod((root + "/a/locked").c_str(), c.locked_mode), 0);

    Helper h = start_helper(unswitched_leak_safe());
    ASSERT_TRUE(h.set_identity(kUser, kUser).ok());
    Status s = h.rmdir_tree(root);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.error, c.error);
    EXPECT_TRUE(exists(root + "/a/locked/stays"));
    ::chmod((root + "/a/locked").c_str(), 0700);
  }
}

// While the tree goes, other threads keep exchanging its subdirectories with links to a
// directory outside the tree. Nothing outside may be lost in any run.
TEST(RemoveTree, SwappedSubdirectoryIsNeverFollowed) {
  constexpr int kRuns = 200;
  constexpr int kSubs = 4;  // one swapping thread each
  TempDir dir;
  std::string outside = dir / "outside";
  make_dir(outside);
  for (int i = 0; i < 20; ++i)
    make_file(outside + "/precious-" + std::to_string(i));
  make_dir(outside + "/nested");
  make_file(outside + "/nested/precious");
  Helper h = start_helper();
  for (int run = 0; run < kRuns; ++run) {
    std::string root = dir / ("tree-" + std::to_string(run));
    make_dir(root);
    for (int k = 0; k < kSubs; ++k) {
      std::string sub = root + "/sub-" + std::to_string(k);
      make_dir(sub);
      make_file(sub + "/f");  // not empty: the walk has to open it
      const std::string link = root + "/link-" + std::to_string(k);
      ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> swappers;
    for (int k = 0; k < kSubs; ++k) {
      swappers.emplace_back([&, k] {
        std::string sub = root + "/sub-" + std::to_string(k);
        std::string link = root + "/link-" + std::to_string(k);
        // Exchanged in one step, so the name always exists: the walk meets either the
        // directory or the link under it.
        while (!stop) {
          ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
      });
    }
    h.rmdir_tree(root);
    stop = true;
    for (auto& t : swappers)
      t.join();
    std::error_code ec;
    fs::remove_all(root, ec);  // what the race left; never follows links

    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(exists(outside + "/precious-" + std::to_string(i))) << "run " << run;
    ASSERT_TRUE(exists(outside + "/nested/precious")) << "run " << run;
  }
}

TEST(RemoveFraming, MalformedRequestsEndTheHelperUnanswered) {
  for (uint32_t code : {REQ_REMOVE, REQ_UNLINK, REQ_RMDIR, REQ_RMDIR_TREE}) {
    SCOPED_TRACE(code);
    TempDir dir;
    make_file(dir / "f");
    const Request cases[] = {
        Request(code).field(dir / "f").raw("x"),
        Request(code).u32(1000).raw(dir / "f"),
        Request(code).raw("xy"),
    };
    for (const auto& request : cases) {
      Helper h = start_helper();
      h.send(request);
      Ending end = await_end(h);
      EXPECT_EQ(end.status, exited(255));
      EXPECT_EQ(end.unread, "");
      EXPECT_TRUE(exists(dir / "f"));
    }
  }
}

}  // namespace
}  // namespace zfa::test
