// SPDX-License-Identifier: MIT
// Progress of long work: on standard error when it is a terminal and the work has taken more
// than about a second, never into a pipe, never with -q. The helper stand-in of
// fixtures/swapping_helper.cc makes one request take long.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

struct TerminalRun {
  int status = -1;
  std::string seen;  // what the terminal got: standard output and standard error
};

// zfa with the words given, its standard output and error a pseudo-terminal; the request named
// by `slow` ("REQ_UNLINK 2") waits `ms`.
TerminalRun run_on_terminal(const std::vector<std::string>& words, const std::string& slow,
                            int ms = 1200) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("LC_ALL", "C", 1);
    setenv("ZFA_SWAP_AT", ("before " + slow).c_str(), 1);
    setenv("ZFA_SWAP_DO", ("sleep " + std::to_string(ms)).c_str(), 1);
    // The stand-in swaps from a thread of its own, which no confined helper may start.
    std::vector<std::string> all = {ZFA_TEST_ZFA, "--no-confine", "--helper",
                                    ZFA_TEST_SWAPPING_HELPER};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : all)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  TerminalRun r;
  if (pid < 0) return r;
  char buf[4096];
  for (ssize_t k; (k = read(master, buf, sizeof buf)) > 0;)  // EIO once the child is gone
    r.seen.append(buf, static_cast<size_t>(k));
  close(master);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// The same, with standard error a pipe.
ZfaRun run_into_pipe(const std::vector<std::string>& words, const std::string& slow,
                     int ms = 1200) {
  std::vector<std::string> all = {"--no-confine", "--helper", ZFA_TEST_SWAPPING_HELPER};
  all.insert(all.end(), words.begin(), words.end());
  return run_zfa(all, "", [&] {
    setenv("LC_ALL", "C", 1);
    setenv("ZFA_SWAP_AT", ("before " + slow).c_str(), 1);
    setenv("ZFA_SWAP_DO", ("sleep " + std::to_string(ms)).c_str(), 1);
  });
}

// `path` quoted as zfa quotes names in its messages, read from the message about a name below
// it that is not there (nothing is removed).
std::string quoted(const std::string& path) {
  ZfaRun r = run_zfa({"rm", path + "/.none"}, "", [] { setenv("LC_ALL", "C", 1); });
  const std::string head = "zfa: cannot remove ";
  const size_t end = r.err.rfind(": ");
  if (r.err.rfind(head, 0) != 0 || end == std::string::npos || end < head.size() + 7) return "?";
  std::string q = r.err.substr(head.size(), end - head.size());
  return q.substr(0, q.size() - 7) + q.back();  // without "/.none"
}

std::vector<std::string> operands(const TempDir& dir, const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(dir / (prefix + std::to_string(i)));
  return out;
}

TEST(ZfaProgress, RemovalOfManyOperandsShowsProgressOnATerminalOnly) {
  TempDir dir;
  auto make = [&] {
    for (const auto& f : operands(dir, "f", 4))
      write_file(f, "1234");
    write_file(dir / "it's", "");
  };
  std::vector<std::string> words = {"rm"};
  for (const auto& f : operands(dir, "f", 4))
    words.push_back(f);
  words.push_back(dir / "it's");

  make();
  TerminalRun t = run_on_terminal(words, "REQ_UNLINK 2");
  EXPECT_EQ(t.status, 0) << t.seen;
  // After the slow second removal: two of five done, their bytes, and the name being removed;
  // the line is cleared at the end.
  EXPECT_NE(t.seen.find("\r\033[Krm: 2/5 files, 8 B, '" + dir / "f2" + "'"), std::string::npos)
      << t.seen;
  EXPECT_TRUE(t.seen.ends_with("\r\033[K")) << t.seen;
  EXPECT_FALSE(std::filesystem::exists(dir / "f4"));

  make();
  t = run_on_terminal(words, "REQ_UNLINK 5");
  EXPECT_NE(t.seen.find("rm: 5/5 files, 16 B, " + quoted(dir / "it's") + "\r\033[K"),
            std::string::npos)
      << t.seen;

  make();
  std::vector<std::string> quiet = words;
  quiet.insert(quiet.begin() + 1, "--no-progress");
  t = run_on_terminal(quiet, "REQ_UNLINK 2");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.seen, "");

  make();
  ZfaRun p = run_into_pipe(words, "REQ_UNLINK 2");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "f4"));
}

// Quick work shows nothing, even on a terminal.
TEST(ZfaProgress, QuickWorkShowsNothing) {
  TempDir dir;
  std::vector<std::string> words = {"rm"};
  for (const auto& f : operands(dir, "f", 20)) {
    write_file(f, "");
    words.push_back(f);
  }
  TerminalRun t = run_on_terminal(words, "REQ_UNLINK 999");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.seen, "");
}

// Under another identity, so that the bytes go through zfa between the two helpers that hold
// source and copy: each waits 0.7 s before its second open, the one for the second source.
TEST(ZfaProgress, CopiesOfManyOperandsShowProgressOnATerminal) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  std::filesystem::create_directory(dir / "into");
  std::filesystem::permissions(dir / "into", std::filesystem::perms::all);
  std::vector<std::string> words = {"--as", "nobody", "cp", "-v"};
  for (const auto& f : operands(dir, "s", 3)) {
    write_file(f, "12345");
    words.push_back(f);
  }
  words.push_back(dir / "into");
  TerminalRun t = run_on_terminal(words, "REQ_OPEN 2", 700);
  EXPECT_EQ(t.status, 0) << t.seen;
  // The terminal turns "\n" into "\r\n". The progress line is cleared before the next line of
  // -v.
  const std::string s3 = dir / "s3";
  EXPECT_NE(
      t.seen.find("' -> '" + dir / "into/s2" + "'\r\n\r\033[Kcp: 2/3 files, 10 B, " +
                  quoted(dir / "s2") + "\r\033[K'" + s3 + "' -> '" + dir / "into/s3" + "'\r\n"),
      std::string::npos)
      << t.seen;
  ZfaRun p = run_into_pipe(words, "REQ_OPEN 2", 700);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(read_file(dir / "into/s3"), "12345");
}

// cp -r of one tree counts the files copied inside it, with their bytes and the name being
// copied: the second file's copy waits 1.2 s before it is made.
TEST(ZfaProgress, CopyOfOneTreeShowsItsFilesOnATerminal) {
  TempDir dir;
  const std::string tree = dir / "tree";
  std::filesystem::create_directory(tree);
  for (const char* name : {"a", "b", "c"})
    write_file(tree + "/" + name, "12345");
  auto words = [&](const char* to) { return std::vector<std::string>{"cp", "-r", tree, dir / to}; };
  TerminalRun t = run_on_terminal(words("copy"), "REQ_COPY 2");
  EXPECT_EQ(t.status, 0) << t.seen;
  EXPECT_NE(t.seen.find("\r\033[Kcp: 2 files, 10 B, '" + tree + "/"), std::string::npos) << t.seen;
  EXPECT_TRUE(t.seen.ends_with("\r\033[K")) << t.seen;
  EXPECT_EQ(read_file(dir / "copy/c"), "12345");

  std::vector<std::string> quiet = words("quiet");
  quiet.insert(quiet.begin() + 1, "-q");
  t = run_on_terminal(quiet, "REQ_COPY 2");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.seen, "");

  ZfaRun p = run_into_pipe(words("piped"), "REQ_COPY 2");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(read_file(dir / "piped/c"), "12345");
}

// The commands that walk a tree count its entries, and name the one they are at: chmod -R
// through its own helper (the third change waits), find and du through the walk's (the
// listing of the tree waits, after the tree itself is counted). One test each, so that they
// wait side by side.
void expect_walk_progress(const std::string& name, const std::vector<std::string>& options,
                          const char* slow, const std::string& count) {
  TempDir dir;
  const std::string tree = dir / "tree";
  std::filesystem::create_directory(tree);
  for (const char* file : {"a", "b", "c"})
    write_file(tree + "/" + file, "12345");
  std::vector<std::string> words = {name};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(tree);
  TerminalRun t = run_on_terminal(words, slow);
  EXPECT_EQ(t.status, 0) << t.seen;
  EXPECT_NE(t.seen.find("\r\033[K" + name + ": " + count + ", '" + tree + "/"), std::string::npos)
      << t.seen;

  std::vector<std::string> quiet = words;
  quiet.insert(quiet.begin() + 1, "--no-progress");
  t = run_on_terminal(quiet, slow);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.seen.find("\r\033[K"), std::string::npos) << t.seen;

  ZfaRun p = run_into_pipe(words, slow);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
}

TEST(ZfaProgress, ChmodRShowsTheFilesChangedOnATerminal) {
  expect_walk_progress("chmod", {"-R", "u+w"}, "REQ_CHMOD 3", "3 files");
}

TEST(ZfaProgress, FindShowsTheEntriesWalkedOnATerminal) {
  // find -print asks for no status record below the tree: its listing waits.
  expect_walk_progress("find", {}, "REQ_READDIR 3", "1 file");
}

TEST(ZfaProgress, DuShowsTheEntriesWalkedOnATerminal) {
  expect_walk_progress("du", {}, "REQ_LSTAT 3", "1 file");
}

// -q turns off the progress line and nothing else: find still follows links as -L or -H asks,
// with -q before or after it.
TEST(ZfaProgress, NoProgressLeavesTheOtherOptionsAsTheyAre) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directories(dir / "tree");
  write_file(dir / "real/f", "");
  std::filesystem::create_directory_symlink("../real", dir / "tree/link");
  const std::string tree = dir / "tree";
  for (const char* follow : {"-L", "-H"}) {
    SCOPED_TRACE(follow);
    const std::vector<std::string> start = {follow,
                                            follow == std::string("-H") ? tree + "/link" : tree};
    ZfaRun plain = run_zfa({"find", start[0], start[1]});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.out.find("link/f"), std::string::npos) << plain.out;
    EXPECT_EQ(run_zfa({"find", start[0], "-q", start[1]}).out, plain.out);
    EXPECT_EQ(run_zfa({"find", "-q", start[0], start[1]}).out, plain.out);
  }
}

}  // namespace
}  // namespace zfa::test
