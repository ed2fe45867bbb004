// SPDX-License-Identifier: MIT
// The helper under valgrind memcheck, whatever wrapper the other tests are given: the ways it ends
// with things still open, which the end of the process releases, must not count as leaks or errors.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

constexpr int kMemcheckFound = 99;

// valgrind as $PATH finds it: the library runs only the path it is given.
std::string valgrind_path() {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/valgrind";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Helper start_under_memcheck() {
  Options o = helper_options();
  o.wrapper.clear();  // this test names its own wrapper
  o.program = valgrind_path();
  // valgrind runs the helper's code with system calls of its own: a filter on it is no test of
  // the helper's.
  o.confine = false;
  o.args = std::vector<std::string>{"-q",
                                    "--vgdb=no",
                                    "--error-exitcode=" + std::to_string(kMemcheckFound),
                                    "--leak-check=full",
                                    "--errors-for-leak-kinds=definite,possible",
                                    ZFA_TEST_HELPER,
                                    "3",
                                    "4"};
  return start_helper(o);
}

bool have_valgrind() {
  return !valgrind_path().empty();
}

// An open listing and a current file at the end: by a malformed request (255) and by the end of
// the request channel (0).
TEST(Memcheck, EndingWithAListingAndACurrentFileOpenLeaksNothing) {
  if (kAddressSanitizer) GTEST_SKIP() << "valgrind cannot run a sanitizer build";
  if (!have_valgrind()) GTEST_SKIP() << "no valgrind";
  TempDir t;
  write_file(t / "f", "data");
  for (bool malformed : {true, false}) {
    SCOPED_TRACE(malformed ? "malformed request" : "channel closed");
    Helper h = start_under_memcheck();
    ASSERT_TRUE(h.opendir(t.path().string()).ok());
    ASSERT_TRUE(h.open(t / "f", O_RDONLY).ok());
    if (malformed) {
      h.send(Request(REQ_CLOSEDIR).raw("x"));  // a payload on a field-less command
    } else {
      h.close_requests();
    }
    Ending end = await_end(h, std::chrono::seconds(60));
    EXPECT_EQ(end.status, exited(malformed ? 255 : 0));
  }
}

}  // namespace
}  // namespace zfa::test
