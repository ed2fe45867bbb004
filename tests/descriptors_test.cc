// SPDX-License-Identifier: MIT
// The helper's own descriptors after many failing requests: whatever a request opens is closed on
// every way out of it, and a request that replaces the current file or the listing closes the old
// one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 12345;

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string locked_in(const std::string& root, int depth) {
  std::string path = root;
  for (int i = 0; i < depth; ++i)
    path += "/d";
  return path + "/locked";
}

// A chain of `depth` directories below `root`, each with a file, the last one holding a
// directory of mode `mode` with a file in it: a tree removal opens every level and fails at the
// bottom.
void make_failing_tree(const std::string& root, int depth, mode_t mode) {
  make_dir(root);
  std::string level = root;
  for (int i = 0; i < depth; ++i) {
    level += "/d";
    make_dir(level);
    write_file(level + "/f", "x");
  }
  const std::string locked = locked_in(root, depth);
  make_dir(locked);
  write_file(locked + "/stays", "x");
  ASSERT_EQ(::chmod(locked.c_str(), mode), 0);
}

void give_to_user(const std::string& root) {
  ASSERT_EQ(::lchown(root.c_str(), kUser, kUser), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
}

TEST(Descriptors, ManyFailingRequestsLeaveTheHelpersDescriptorsAsTheyWere) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/PID/fd to count descriptors with";
  TempDir dir;
  write_file(dir / "src", "data");
  make_dir(dir / "subdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Trees whose removal fails once levels are open: a directory that may not be read, one whose
  // entries may not be removed, and the same deeper than the walk keeps open at once.
  struct Tree {
    std::string root;
    int depth;
    mode_t mode;
  };
  const std::string work = dir / "work";
  make_dir(work);
  const Tree trees[] = {{work + "/unreadable", 1, 0300},
                        {work + "/unwritable", 1, 0500},
                        {work + "/deep-unreadable", 40, 0300},
                        {work + "/deep-unwritable", 40, 0500}};
  for (const Tree& t : trees)
    ASSERT_NO_FATAL_FAILURE(make_failing_tree(t.root, t.depth, t.mode));

  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  Helper h = start_helper(o);
  // Root passes every permission check: the removals fail under an ordinary identity.
  if (running_as_root()) {
    ASSERT_NO_FATAL_FAILURE(give_to_user(work));
    ASSERT_TRUE(h.set_identity(kUser, kUser).ok());
  }
  // The tops may be removed once empty, so each removal's EACCES comes from inside its tree.
  for (const Tree& t : trees)
    ASSERT_EQ(h.rmdir(t.root).error, ENOTEMPTY) << t.root;
  const size_t before = open_descriptors(h.pid());

  for (int round = 0; round < 250; ++round) {
    SCOPED_TRACE(round);
    // Copies that fail before, at and after each of their opens.
    EXPECT_EQ(h.copy(dir / "missing", dir / "dst", 0600).error, ENOENT);
    EXPECT_EQ(h.copy(dir / "subdir", dir / "dst", 0600).error, EISDIR);
    EXPECT_EQ(h.copy(dir / "fifo", dir / "dst", 0600).error, EINVAL);
    EXPECT_EQ(h.copy(dir / "src", dir / "missing/dst", 0600).error, ENOENT);
    EXPECT_EQ(h.copy(dir / "src", dir / "subdir", 0600).error, EISDIR);
    EXPECT_EQ(h.copy(dir / "src", dir / "src", 0600).error, EINVAL);
    // Removals that fail inside the tree.
    for (const Tree& t : trees)
      EXPECT_EQ(h.rmdir_tree(t.root).error, EACCES) << t.root;
    // Listings that fail, and one that replaces another.
    EXPECT_EQ(h.opendir(dir / "missing").error, ENOENT);
    EXPECT_EQ(h.opendir(dir / "src").error, ENOTDIR);
    EXPECT_TRUE(h.opendir(dir / "subdir").ok());
    EXPECT_TRUE(h.opendir(dir / "subdir").ok());
    EXPECT_EQ(h.opendir(dir / "missing").error, ENOENT);
    // Opens that fail, and one that replaces another.
    EXPECT_EQ(h.open(dir / "missing", O_RDONLY).error, ENOENT);
    EXPECT_GE(h.open(dir / "src", O_RDONLY).result, 0);
    EXPECT_GE(h.open(dir / "src", O_RDONLY).result, 0);
    EXPECT_EQ(h.open(dir / "missing", O_RDONLY).error, ENOENT);
    EXPECT_EQ(h.mkstemp(dir / "missing/tmp-XXXXXX", 0600).result, -1);
    if (HasFailure()) break;
  }
  EXPECT_EQ(open_descriptors(h.pid()), before);
  for (const Tree& t : trees)
    EXPECT_TRUE(fs::exists(locked_in(t.root, t.depth) + "/stays")) << t.root;
  for (const Tree& t : trees)
    fs::permissions(locked_in(t.root, t.depth), fs::perms(0700));
}

}  // namespace
}  // namespace zfa::test
