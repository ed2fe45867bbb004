// SPDX-License-Identifier: MIT
// Starting and ending a helper through the library: what it runs, what it leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

// A script that leaves a mark when it runs and then runs what it was given.
std::string marking_script(const TempDir& dir) {
  const std::string script = dir / "poison.sh";
  write_file(script, "#!/bin/sh\ntouch '" + (dir / "ran") + "'\nexec \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(Start, AnEnvironmentThatNamesAProgramChangesNothingThatRuns) {
  TempDir dir;
  const std::string script = marking_script(dir);
  setenv("ZFA_HELPER", script.c_str(), 1);
  setenv("ZFA_WRAPPER", script.c_str(), 1);
  Options o = helper_options();
  Helper h = start_helper(o);
  h.echo();
  EXPECT_EQ(h.wait(), exited(0));
  EXPECT_NE(default_helper_program(), script);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  unsetenv("ZFA_HELPER");
  unsetenv("ZFA_WRAPPER");
}

TEST(Start, TheWrapperOfTheOptionsRunsBeforeTheHelper) {
  TempDir dir;
  Options o = helper_options();
  o.wrapper.insert(o.wrapper.begin(), marking_script(dir));
  Helper h = start_helper(o);
  h.echo();
  EXPECT_EQ(h.wait(), exited(0));
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
}

// The program is run as given: a bare name is not looked up in $PATH.
TEST(Start, AProgramNameIsNotSearchedInThePath) {
  TempDir dir;
  const std::string script = marking_script(dir);
  ASSERT_EQ(::symlink(script.c_str(), (dir / "zel-file-access").c_str()), 0);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.path().c_str(), 1);
  Options o = helper_options();
  o.wrapper.clear();
  o.program = "zel-file-access";
  EXPECT_THROW(start_helper(o), std::system_error);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// The child gets its channels and standard descriptors only, never the parent's other ones.
TEST(Start, TheParentsOtherDescriptorsDoNotReachTheHelper) {
  TempDir dir;
  const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as a daemon may leave one
  const int high = ::fcntl(stray, F_DUPFD, 40);
  for (bool with_before_exec : {false, true}) {
    Options o;
    o.program = "/bin/sh";
    o.args = std::vector<std::string>{"-c", "exec > '" + (dir / "fds") + "'; ls /proc/$$/fd"};
    if (with_before_exec) o.before_exec = [] {};
    Helper h = Helper::start(o);
    EXPECT_EQ(h.wait(), exited(0));
    EXPECT_EQ(read_file(dir / "fds"), "0\n1\n2\n3\n4\n") << with_before_exec;
  }
  ::close(stray);
  ::close(high);
}

}  // namespace
}  // namespace zfa::test
