// SPDX-License-Identifier: MIT
// The helper's descriptors named for status queries: /proc/PID/fd/N only where PID is proven to
// be the helper itself, /proc/self/fd/N wherever it is not.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// The paths of the walk's status queries and listings through a held descriptor.
std::vector<std::string> queried_through_descriptors(Options o, const std::string& root) {
  std::vector<std::string> paths;
  o.audit = [&paths](const AuditRecord& r) {
    if ((r.code == REQ_LSTAT || r.code == REQ_OPENDIR) && !r.paths.empty() &&
        r.paths[0].rfind("/proc/", 0) == 0)
      paths.push_back(r.paths[0]);
  };
  Helper h = Helper::start(o);
  size_t visits = 0;
  h.walk(root, [&](const WalkEntry&) {
    ++visits;
    return WalkAction::go_on;
  });
  EXPECT_EQ(visits, 5u);
  return paths;
}

bool all_begin_with(const std::vector<std::string>& paths, const std::string& prefix) {
  for (const std::string& p : paths)
    if (p.rfind(prefix, 0) != 0) return false;
  return !paths.empty();
}

TEST(QueryName, TheHelpersPidOnlyWhereItIsProven) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root + "/a/b");
  write_file(root + "/a/f", "f");
  write_file(root + "/g", "g");

  {
    Helper h = start_helper();
    EXPECT_EQ(h.query_name(7), "/proc/" + std::to_string(h.pid()) + "/fd/7");
    const std::vector<std::string> walked = queried_through_descriptors(helper_options(), root);
    EXPECT_TRUE(all_begin_with(walked, "/proc/")) << walked.size();
    for (const std::string& p : walked)
      EXPECT_EQ(p.find("/proc/self/"), std::string::npos) << p;
  }
  {
    // A program standing between that starts the helper as its child: the pid started is not
    // the helper's.
    Options o = helper_options();
    o.wrapper = {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
    o.confine = false;  // the shell starts the helper as its child, which no helper does
    Helper h = Helper::start(o);
    EXPECT_EQ(h.query_name(7), "/proc/self/fd/7");
    EXPECT_TRUE(all_begin_with(queried_through_descriptors(o, root), "/proc/self/fd/"));
  }
  {
    // An attached helper: no pid is known.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(sv[0]);
      const std::string fd = std::to_string(sv[1]);
      execl(ZFA_TEST_HELPER, ZFA_TEST_HELPER, fd.c_str(), fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(sv[1]);
    {
      Helper attached = Helper::attach(sv[0], sv[0]);
      EXPECT_EQ(attached.query_name(7), "/proc/self/fd/7");
      attached.echo();
      EXPECT_FALSE(attached.failed());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
}

}  // namespace
}  // namespace zfa::test
