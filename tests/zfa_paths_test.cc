// The zfa path subcommands, run as a user would run them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

struct ZfaRun {
  int status = -1;
  std::string out, err;
};

// Runs zfa with these arguments after the helper option; stdout and stderr go to files.
ZfaRun zfa(const TempDir& scratch, std::vector<std::string> args) {
  args.insert(args.begin(), {ZFA_TEST_ZFA, "--helper", ZFA_TEST_HELPER});
  std::string out = scratch / "stdout", err = scratch / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // --as switches the helper's ids
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, read_file(out), read_file(err)};
}

TEST(ZfaPaths, MakeLinkInspectAndRemove) {
  TempDir scratch, dir;
  std::string tree = dir / "a/b/c";
  ZfaRun r = zfa(scratch, {"mkdir", "-p", "-m", "750", tree});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(tree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  r = zfa(scratch, {"ln", "-s", "a/b", dir / "link"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zfa(scratch, {"readlink", dir / "link"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a/b\n");

  r = zfa(scratch, {"stat", dir / "link"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  File: " + (dir / "link") + " -> a/b\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("symbolic link"), std::string::npos);
  r = zfa(scratch, {"stat", "-L", tree});
  EXPECT_NE(r.out.find("directory"), std::string::npos);
  EXPECT_NE(r.out.find("Access: (0750/drwxr-x---)  Uid: (    0/    root)"), std::string::npos)
      << r.out;

  r = zfa(scratch, {"mv", dir / "link", dir / "moved"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = zfa(scratch, {"chmod", "4711", tree});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::stat(tree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04711u);

  r = zfa(scratch, {"rm", dir / "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot remove '" + (dir / "a") + "': Is a directory\n");
  r = zfa(scratch, {"rmdir", dir / "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: failed to remove '" + (dir / "a") + "': Directory not empty\n");
  r = zfa(scratch, {"rm", "-r", dir / "a", dir / "moved"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "moved"));
}

TEST(ZfaPaths, FailuresAreReportedAsCoreutilsReportThem) {
  TempDir scratch, dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::string missing = dir / "missing";
  const Case cases[] = {
      {{"rm", missing}, "zfa: cannot remove '" + missing + "': No such file or directory\n"},
      {{"stat", missing}, "zfa: cannot stat '" + missing + "': No such file or directory\n"},
      {{"mkdir", missing + "/x"},
       "zfa: cannot create directory '" + missing + "/x': No such file or directory\n"},
      {{"mv", missing, dir / "x"},
       "zfa: cannot move '" + missing + "' to '" + (dir / "x") + "': No such file or directory\n"},
      {{"readlink", dir.path().string()}, "zfa: " + dir.path().string() + ": Invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ZfaRun r = zfa(scratch, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(zfa(scratch, {"rm", "-f", missing}).status, 0);
}

TEST(ZfaPaths, RunsUnderTheIdentityOfAs) {
  ZFA_REQUIRE_ROOT();
  TempDir scratch, dir;
  ASSERT_EQ(::mkdir((dir / "root-only").c_str(), 0755), 0);
  std::string target = dir / "root-only/x";
  ZfaRun r = zfa(scratch, {"--as", "65534:65534", "mkdir", target});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot create directory '" + target + "': Permission denied\n");
  ASSERT_EQ(::chmod((dir / "root-only").c_str(), 0777), 0);
  r = zfa(scratch, {"--as", "65534:65534", "mkdir", target});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace zfa::test
