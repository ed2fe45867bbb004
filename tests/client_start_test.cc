// SPDX-License-Identifier: MIT
// Starting and ending a helper through the library: what it runs, what it leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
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
  o.confine = false;  // the script's shell starts processes, which no helper does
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

// Options::umask is the helper's mask whatever this process's own is, which stays as it was;
// with before_exec too, both apply.
TEST(Start, TheHelperRunsWithTheFileCreationMaskAskedFor) {
  TempDir dir;
  const mode_t ours = ::umask(027);
  struct Case {
    std::optional<mode_t> mask;
    bool before_exec;
    mode_t expected;
  } cases[] = {{std::nullopt, false, 0640}, {0, false, 0666}, {077, false, 0600}, {0, true, 0666}};
  int n = 0;
  for (const auto& c : cases) {
    Options o = helper_options();
    o.umask = c.mask;
    if (c.before_exec) o.before_exec = [] {};
    Helper h = start_helper(o);
    const std::string path = dir / ("f" + std::to_string(n++));
    ASSERT_GE(h.open(path, O_WRONLY | O_CREAT | O_EXCL, 0666).result, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << n;
  }
  EXPECT_EQ(::umask(ours), 027u);
}

}  // namespace
}  // namespace zfa::test
