// SPDX-License-Identifier: MIT
// Races between the helper and another user of the same directories: whatever the other side
// does between two of the helper's calls, nothing outside the directory that a request names is
// removed or has its mode changed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "file_util.h"
#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// Outside: a directory with files and a subdirectory, all of which must survive.
void make_outside(const fs::path& outside) {
  fs::create_directories(outside / "deeper");
  for (int i = 0; i < 5; ++i)
    write_file(outside / ("keep" + std::to_string(i)), "keep");
  write_file(outside / "deeper/keep", "keep");
}

bool outside_intact(const fs::path& outside) {
  for (int i = 0; i < 5; ++i)
    if (read_file(outside / ("keep" + std::to_string(i))) != "keep") return false;
  return read_file(outside / "deeper/keep") == "keep";
}

// tree/a/b/c/... `depth` levels under the swapped directory "victim", with files at each level.
void make_tree(const fs::path& tree, int depth) {
  fs::path level = tree / "victim";
  for (int i = 0; i < depth; ++i) {
    fs::create_directories(level);
    for (int f = 0; f < 3; ++f)
      write_file(level / ("f" + std::to_string(f)), "x");
    level /= "d" + std::to_string(i);
  }
  fs::create_directories(tree / "other");
  write_file(tree / "other/file", "x");
}

TEST(TreeRemovalRace, SubdirectorySwappedForALinkToOutsideNeverLeadsOutside) {
  constexpr int kRounds = 2500;
  TempDir t;
  const fs::path outside = t.path() / "outside";
  make_outside(outside);
  Helper h = start_helper();
  for (int round = 0; round < kRounds; ++round) {
    const fs::path tree = t.path() / "tree";
    make_tree(tree, 2 + round % 12);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const std::string victim = tree / "victim", parked = t / "parked";
      while (!stop) {
        if (rename(victim.c_str(), parked.c_str()) == 0) {
          // The walk may have taken the name meanwhile; the next round tries again.
          [[maybe_unused]] int linked = symlink(outside.c_str(), victim.c_str());
          std::this_thread::yield();
          unlink(victim.c_str());
          rename(parked.c_str(), victim.c_str());
        }
      }
    });
    Status s = h.rmdir_tree(tree.string());
    stop = true;
    swapper.join();
    ASSERT_TRUE(outside_intact(outside))
        << "round " << round << ": reply " << s.result << " " << s.error;
    fs::remove_all(tree);
    fs::remove_all(t / "parked");
  }
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

// The named directory itself is exchanged with a link to the outside directory, while the path
// ends in slashes: a final slash would make the platform follow that link when the walk opens the
// top. A swapped top must be refused, never emptied.
TEST(TreeRemovalRace, TopSwappedForALinkIsNeverEntered) {
  constexpr int kRequests = 2500;
  TempDir t;
  const fs::path outside = t.path() / "outside";
  make_outside(outside);
  const std::string top = t / "top", link = t / "link";
  Helper h = start_helper();
  for (const char* slashes : {"/", "//"}) {
    SCOPED_TRACE(std::string("path ending in '") + slashes + "'");
    for (int i = 0; i < kRequests; ++i) {
      std::error_code ec;
      fs::remove_all(top, ec);
      fs::remove_all(link, ec);
      fs::create_directory(top);
      write_file(top + "/f", "x");  // not empty: the walk has to open it
      fs::create_directory_symlink(outside, link);
      std::atomic<bool> stop{false};
      std::thread swapper([&] {
        while (!stop)
          renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      });
      Status s = h.rmdir_tree(top + slashes);
      stop = true;
      swapper.join();
      ASSERT_TRUE(outside_intact(outside))
          << "request " << i << ": reply " << s.result << " " << s.error;
    }
  }
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

TEST(MkstempRace, FilesReplacedByLinksNeverPassTheModeChangeOn) {
  constexpr int kCalls = 6000;
  TempDir t;
  const std::string target = t / "target";
  write_file(target, "target");
  chmod(target.c_str(), 0644);
  fs::create_directory(t / "shared");
  const fs::path shared = t.path() / "shared";

  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::thread replacer([&] {
    while (!stop) {
      DIR* d = opendir(shared.c_str());
      if (d == nullptr) continue;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string p = (shared / e->d_name).string();
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(p.c_str()) == 0 && symlink(target.c_str(), p.c_str()) == 0) ++replaced;
      }
      closedir(d);
    }
  });
  Helper h = start_helper();
  int made = 0;
  for (int i = 0; i < kCalls; ++i) {
    DataReply r = h.mkstemp((shared / "tmpXXXXXX").string(), 07777);
    if (r.result >= 0) ++made;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0644u) << "call " << i << " changed the link target's mode";
  }
  stop = true;
  replacer.join();
  EXPECT_EQ(made, kCalls);
  EXPECT_GT(replaced.load(), 0) << "the replacer never replaced a file";
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

// du over two directories that swap names without end: a directory that is another one by the time
// it is opened is named with the reason, never with an empty one.
TEST(DuRace, ADirectorySwappedMeanwhileIsNamedWithTheReason) {
#if defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
  TempDir t;
  for (const char* name : {"a", "b"}) {
    fs::create_directories(t.path() / "top" / name);
    for (int f = 0; f < 3; ++f)
      write_file(t.path() / "top" / name / ("f" + std::to_string(f)), "x");
  }
  const std::string a = t / "top/a", b = t / "top/b";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop)
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  size_t seen = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (seen < 20 && std::chrono::steady_clock::now() < give_up) {
    ZfaRun r = run_zfa({"du", t / "top"});
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line); ++seen) {
      EXPECT_TRUE(
          line == "zfa: cannot read directory '" + a + "': changed while it was being walked" ||
          line == "zfa: cannot read directory '" + b + "': changed while it was being walked")
          << line;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(seen, 0u) << "no directory was swapped between its listing and its opening";
#else
  GTEST_SKIP() << "no exchange of two names here";
#endif
}

}  // namespace
}  // namespace zfa::test
