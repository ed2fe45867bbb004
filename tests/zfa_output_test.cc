// SPDX-License-Identifier: MIT
// What zfa writes: output that cannot be written is a failure, and names reach a terminal and
// every message quoted, so that they cannot drive the terminal or pass for two entries.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

void stdout_to(const char* path) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
}

TEST(ZfaOutput, AnUnwritableOutputIsAWriteError) {
  TempDir dir;
  write_file(dir / "f", "data");
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"ls", dir.path().string()},
      {"stat", dir / "f"},
      {"readlink", dir / "link"},
      {"cat", dir / "f"},
      {"mktemp", dir / "tXXXXXX"},
      {"ping"},
      {"--help"},
      {"--version"},
      {"ls", "--help"},
      {"rm", "--help"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    ZfaRun r = run_zfa(args, "", [] { stdout_to("/dev/full"); });
    EXPECT_EQ(r.status, args[0] == "ls" ? 2 : 1);  // ls: 2 for serious trouble
    EXPECT_NE(r.err.find("zfa: write error: No space left on device\n"), std::string::npos)
        << r.err;
  }
  // mktemp removes the file whose name it could not tell.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"f", "link"}));
}

// Standard output is a pipe whose reader has already gone.
void stdout_to_closed_pipe() {
  int ends[2];
  if (::pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) _exit(126);
  ::close(ends[0]);
  ::close(ends[1]);
}

// Every command ends by SIGPIPE without a word when its reader goes away, as cat and ls do: cat's
// data, spliced by the library with the signal kept off, as much as a line of stdio. With the
// signal ignored, the write fails with a message, as coreutils' writes do.
TEST(ZfaOutput, AReaderThatWentAwayEndsZfaBySigpipeSilently) {
  TempDir dir;
  write_file(dir / "f", pattern(100000));
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d/e", "");
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  write_file(dir / "batch", "cat " + dir / "f" + "\n");
  const std::vector<std::vector<std::string>> commands = {
      {"cat", dir / "f"},
      {"cat", "-n", dir / "f"},
      {"cat", "-"},
      {"batch", dir / "batch"},
      {"ls", "-lR", dir.path().string()},
      {"find", dir.path().string()},
      {"du", dir.path().string()},
      {"stat", dir / "f"},
      {"readlink", dir / "link"},
      {"realpath", dir / "f"},
      {"mktemp", dir / "tXXXXXX"},
      {"mkdir", "-v", dir / "new"},
      {"chmod", "-v", "644", dir / "f"},
      {"ping"},
      {"--help"},
      {"ls", "--help"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
    ZfaRun r = run_zfa(args, "input", stdout_to_closed_pipe);
    EXPECT_EQ(r.signal, SIGPIPE) << r.status;
    EXPECT_EQ(r.err, "");
  }
  for (const auto& args : {commands[0], commands[4]}) {
    ZfaRun r = run_zfa(args, "", [] {
      ::signal(SIGPIPE, SIG_IGN);
      stdout_to_closed_pipe();
    });
    EXPECT_EQ(r.status, args[0] == "ls" ? 2 : 1);
    EXPECT_EQ(r.err, "zfa: write error: Broken pipe\n");
  }
}

// Runs zfa with a terminal as standard output; returns what the terminal received, its line
// ends as written.
std::string on_terminal(const std::vector<std::string>& args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  const std::string slave = ptsname(master);
  ZfaRun r = run_zfa(args, "", [&] {
    stdout_to(slave.c_str());
    close(master);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  std::string seen;
  char buf[4096];
  for (ssize_t k; (k = read(master, buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<size_t>(k));
  close(master);
  std::string out;  // the terminal turns each "\n" into "\r\n"
  for (char c : seen)
    if (c != '\r') out += c;
  return out;
}

TEST(ZfaOutput, NamesReachATerminalQuotedAsLsQuotesThem) {
  TempDir dir;
  const std::string hostile = "\033]0;owned\a\033[2J", two_lines = "a\nb";
  for (const auto& name : {hostile, two_lines, std::string("plain"), std::string("it's here")})
    write_file(dir / name, "");
  ASSERT_EQ(::symlink(hostile.c_str(), (dir / "link").c_str()), 0);

  // In columns on a terminal (80 wide when it tells no width), names lined up as ls does.
  EXPECT_EQ(on_terminal({"ls", dir.path().string()}),
            "''$'\\033'']0;owned'$'\\a\\033''[2J'  'a'$'\\n''b'\t\"it's here\"   link   plain\n");
  EXPECT_EQ(on_terminal({"ls", "-1", dir.path().string()}),
            "''$'\\033'']0;owned'$'\\a\\033''[2J'\n'a'$'\\n''b'\n\"it's here\"\nlink\nplain\n");
  EXPECT_EQ(on_terminal({"readlink", dir / "link"}), "''$'\\033'']0;owned'$'\\a\\033''[2J'\n");
  EXPECT_NE(on_terminal({"stat", dir / two_lines}).find("  File: '" + (dir / "a") + "'$'\\n''b'\n"),
            std::string::npos);
  // -N on a terminal shows '?' for what cannot be shown, as ls -q; --show-control-chars, or
  // anything but a terminal, gets the names as they are.
  EXPECT_EQ(on_terminal({"ls", "-N", dir / two_lines}), dir / "a?b" + "\n");
  EXPECT_EQ(on_terminal({"ls", "--quoting-style=literal", dir / two_lines}), dir / "a?b" + "\n");
  EXPECT_EQ(on_terminal({"ls", "-N", "--show-control-chars", dir / two_lines}),
            dir / two_lines + "\n");
  ZfaRun piped = run_zfa({"ls", dir.path().string()});
  EXPECT_EQ(piped.out, hostile + "\n" + two_lines + "\nit's here\nlink\nplain\n");
  // A style it does not know is refused before any helper starts.
  ZfaRun unknown = run_zfa({"--helper", "/nonexistent", "ls", "--quoting-style=cx", "."});
  EXPECT_EQ(unknown.status, 1);  // as ls ends for an argument outside the list
  EXPECT_EQ(unknown.err.rfind("zfa: ls: invalid argument 'cx' for '--quoting-style'\n", 0), 0u)
      << unknown.err;
}

TEST(ZfaOutput, MessagesQuoteNamesAsCoreutilsDiagnosticsDo) {
  TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"stat", base + "/a\nb"},
       "zfa: cannot stat '" + base + "/a'$'\\n''b': No such file or directory\n"},
      {{"rm", base + "/it's"},
       "zfa: cannot remove \"" + base + "/it's\": No such file or directory\n"},
      {{"readlink", "-v", base + "/\033[2J"},
       "zfa: '" + base + "/'$'\\033''[2J': No such file or directory\n"},
      {{"cat", base + "/a'b$"}, "zfa: '" + base + "/a'\\''b$': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ZfaRun r = run_zfa(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace zfa::test
