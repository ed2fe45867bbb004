// SPDX-License-Identifier: MIT
// A zfa ended by a signal ends its helper first: a helper left behind would go on with a copy
// of gigabytes, or a tree removal, for nobody.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

// The children of `parent` (the helpers zfa started).
std::vector<pid_t> children_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;)
    children.push_back(child);
  return children;
}

// Whether process `pid` holds a descriptor on `path`.
bool holds(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    char target[256];
    ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  ::closedir(dir);
  return found;
}

// The child of `parent` that holds `path`, -1 when none does (cp's source is held by its second
// helper, and by the first too while the kernel's copy reads it).
pid_t child_holding(pid_t parent, const std::string& path) {
  for (pid_t child : children_of(parent))
    if (holds(child, path)) return child;
  return -1;
}

// In the child before zfa runs: the ending signals at their defaults, as zfa keeps one that it
// finds ignored (a shell's background job ignores SIGINT), and the test would wait for ever.
void default_ending_signals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    ::signal(signal, SIG_DFL);
}

// kill -TERM (and the others) of zfa while its helper copies without end: the helper is gone by
// the time zfa has ended, and zfa ends by the signal, as it would without a helper.
TEST(ZfaSignals, EndTheHelperAtOnceAndThenZfaByTheSameSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal));
    pid_t zfa = ::fork();
    if (zfa == 0) {
      ::setpgid(0, 0);  // a signal of the test's own group never reaches it
      default_ending_signals();
      execl(ZFA_TEST_ZFA, ZFA_TEST_ZFA, "--helper", ZFA_TEST_HELPER, "cp", "/dev/zero", "/dev/null",
            nullptr);
      _exit(127);
    }
    // The copy is under way once the helper holds its source open.
    pid_t helper = -1;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      helper = child_holding(zfa, "/dev/zero");
      if (helper > 0) break;
      std::this_thread::sleep_for(5ms);
    }
    if (helper < 0) ::kill(zfa, SIGKILL);  // a failed test leaves no copy running for ever
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(zfa, signal), 0);
    int ws = 0;
    ASSERT_EQ(::waitpid(zfa, &ws, 0), zfa);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == signal) << ws;
    // Killed and reaped before zfa ended: no such process, not even a zombie.
    EXPECT_EQ(::kill(helper, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    if (::kill(helper, 0) == 0) ::kill(helper, SIGKILL);
  }
}

// A walk runs on a helper that the library starts by itself: zfa ends that one too. rm -ri waits
// for its answer inside the walk; both helpers are then stopped, as a helper deep in a slow
// request would be, so that neither can end by itself at its next read once zfa is gone.
TEST(ZfaSignals, EndTheHelperOfAWalkToo) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() / "d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() / "d/e").c_str(), 0755), 0);
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  pid_t zfa = ::fork();
  if (zfa == 0) {
    ::setpgid(0, 0);
    default_ending_signals();
    ::dup2(answers[0], 0);
    ::close(answers[0]);
    ::close(answers[1]);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    execl(ZFA_TEST_ZFA, ZFA_TEST_ZFA, "--helper", ZFA_TEST_HELPER, "rm", "-ri",
          (dir.path() / "d").c_str(), nullptr);
    _exit(127);
  }
  ::close(answers[0]);
  std::vector<pid_t> helpers;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Stopped as soon as both are there, one perhaps still on its way to the helper program and
  // not yet reported to zfa: zfa ends a child that it started all the same.
  while (helpers.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    helpers = children_of(zfa);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(helpers.size(), 2u);
  for (pid_t helper : helpers)
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  ASSERT_EQ(::kill(zfa, SIGTERM), 0);
  int ws = 0;
  ASSERT_EQ(::waitpid(zfa, &ws, 0), zfa);
  ::close(answers[1]);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
  for (pid_t helper : helpers) {
    EXPECT_EQ(::kill(helper, 0), -1) << "helper " << helper << " left behind";
    EXPECT_EQ(errno, ESRCH);
    if (::kill(helper, 0) == 0) ::kill(helper, SIGKILL);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "d/e"));
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  return out;
}

// zfa mv to another file system, held up once its partial copy beside the destination is made
// (its first write waits), then ended from outside: its helper killed, or
// zfa itself by a signal. The partial copy goes, whatever ended the move; the source stays.
TEST(ZfaSignals, AnInterruptedMoveToAnotherFileSystemLeavesNoPartialCopy) {
  TempDir here;
  OtherFileSystem other(here.path().string());
  if (other.path.empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  const std::string source = (here.path() / "f").string(), held = (here.path() / "held").string();
  for (int ending : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
    const bool kill_helper = ending == SIGKILL;
    SCOPED_TRACE(kill_helper ? "the helper killed" : strsignal(ending));
    write_file(source, "moving\n");
    std::filesystem::remove(held);
    const std::string there = other.path + "/" + std::to_string(ending);
    std::filesystem::create_directory(there);
    const std::string err = (here.path() / "err").string();
    pid_t zfa = ::fork();
    if (zfa == 0) {
      ::setpgid(0, 0);
      default_ending_signals();
      setenv("ZFA_SWAP_AT", "before REQ_WRITE 1", 1);
      setenv("ZFA_SWAP_DO", ("write " + held + " now\nsleep 30000").c_str(), 1);
      const int to = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(to, 2);
      // The stand-in swaps from a thread of its own, which no confined helper may start.
      execl(ZFA_TEST_ZFA, ZFA_TEST_ZFA, "--no-confine", "--helper", ZFA_TEST_SWAPPING_HELPER, "mv",
            source.c_str(), there.c_str(), nullptr);
      _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(held) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(held));
    ASSERT_EQ(named(there, ".zfa.").size(), 1u) << "the partial copy is made";
    // The helper that made it: the first that zfa started (the second holds the source).
    const std::vector<pid_t> helpers = children_of(zfa);
    ASSERT_EQ(helpers.size(), 2u);
    ASSERT_EQ(::kill(kill_helper ? helpers.front() : zfa, ending), 0);
    int ws = 0;
    ASSERT_EQ(::waitpid(zfa, &ws, 0), zfa);
    if (kill_helper) {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws << read_file(err);
    } else {
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == ending) << ws << read_file(err);
    }
    EXPECT_EQ(named(there, ".zfa."), std::vector<std::string>{}) << read_file(err);
    EXPECT_EQ(read_file(source), "moving\n");
    EXPECT_FALSE(std::filesystem::exists(there + "/f"));
    for (pid_t helper : helpers)
      if (::kill(helper, 0) == 0) ::kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace zfa::test
