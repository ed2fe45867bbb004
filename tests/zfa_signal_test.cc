// SPDX-License-Identifier: MIT
// A zfa ended by a signal ends its helper first: a helper left behind would go on with a copy
// of gigabytes, or a tree removal, for nobody.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

// The child of `parent` (the helper zfa started), or -1.
pid_t child_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t child = -1;
  in >> child;
  return child;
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

// kill -TERM (and the others) of zfa while its helper copies without end: the helper is gone by
// the time zfa has ended, and zfa ends by the signal, as it would without a helper.
TEST(ZfaSignals, EndTheHelperAtOnceAndThenZfaByTheSameSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal));
    pid_t zfa = ::fork();
    if (zfa == 0) {
      ::setpgid(0, 0);  // a signal of the test's own group never reaches it
      execl(ZFA_TEST_ZFA, ZFA_TEST_ZFA, "--helper", ZFA_TEST_HELPER, "cp", "/dev/zero", "/dev/null",
            nullptr);
      _exit(127);
    }
    // The copy is under way once the helper holds its source open.
    pid_t helper = -1;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      helper = child_of(zfa);
      if (helper > 0 && holds(helper, "/dev/zero")) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(holds(helper, "/dev/zero"));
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

}  // namespace
}  // namespace zfa::test
