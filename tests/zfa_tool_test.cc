// SPDX-License-Identifier: MIT
// The zfa tool itself: its help listings, --trace, the raw command and the status queries of find.
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

std::string hex_of(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

// "xx xx ..." as raw prints its rows.
std::string spaced_hex(const std::string& bytes) {
  std::string h = hex_of(bytes), out;
  for (size_t i = 0; i < h.size(); i += 2)
    out += (i ? " " : "") + h.substr(i, 2);
  return out;
}

// The names in the Commands section of zfa --help.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help.substr(help.find("Commands:")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind("  ", 0) == 0) {
    if (line[2] == ' ') continue;  // a summary's second line
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

TEST(Help, EveryListedCommandHasItsOwnHelp) {
  ZfaRun help = run_zfa({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--trace"), std::string::npos);
  std::vector<std::string> names = listed_commands(help.out);
  EXPECT_NE(std::find(names.begin(), names.end(), "raw"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ping"), names.end());
  // No helper is started for help or for a wrong option: the last --helper names none.
  const std::string no_helper = "/nonexistent/zel-file-access";
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ZfaRun sub = run_zfa({"--helper", no_helper, name, "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_EQ(sub.out.rfind("Usage: zfa " + name, 0), 0u) << sub.out;
    EXPECT_EQ(sub.err, "");
    // Every option has its explanation, beside it or on the next line when the option is long.
    std::istringstream in(sub.out.substr(sub.out.find("Options:")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) continue;
      const bool explained =
          line.size() > 28 ||
          (i + 1 < lines.size() && lines[i + 1].rfind(std::string(28, ' '), 0) == 0 &&
           lines[i + 1].size() > 28);
      EXPECT_TRUE(explained) << line;
    }
    EXPECT_NE(sub.out.find("--help"), std::string::npos);

    // The exit status of a usage error is the coreutils counterpart's: 2 for ls, 1 for the
    // others; zfa's own commands but put take 2.
    // find reads the words after its few options as its expression, which it reads with the
    // helper started, and words a wrong one as find does.
    ZfaRun wrong =
        name == "find" ? run_zfa({name, "-J"}) : run_zfa({"--helper", no_helper, name, "-J"});
    const bool own = name == "batch" || name == "ping" || name == "raw";
    EXPECT_EQ(wrong.status, name == "ls" || own ? 2 : 1);
    EXPECT_EQ(wrong.err, name == "find" ? "zfa: find: unknown predicate `-J'\n"
                                        : "zfa: " + name + ": invalid option -- 'J'\nTry 'zfa " +
                                              name + " --help' for more information.\n");
  }
  ZfaRun version = run_zfa({"--helper", no_helper, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("zfa \\(zel-file-access\\) [0-9.]+\n")))
      << version.out;
}

// zfa(1) describes every command and every option that the help lists.
TEST(Help, TheManualPageCoversEveryCommandAndOption) {
  std::string manual = read_file(ZFA_MANUAL);
  ASSERT_FALSE(manual.empty());
  // roff writes a hyphen as "\-".
  for (size_t at; (at = manual.find("\\-")) != std::string::npos;)
    manual.replace(at, 2, "-");
  ZfaRun help = run_zfa({"--help"});
  std::vector<std::string> names = listed_commands(help.out);
  names.push_back("");  // the tool's own options
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    if (!name.empty()) {
      EXPECT_NE(manual.find(".SS \"" + name), std::string::npos);
    }
    ZfaRun sub = run_zfa(name.empty() ? std::vector<std::string>{"--help"}
                                      : std::vector<std::string>{name, "--help"});
    std::regex option("(^|[ ,])(-[A-Za-z0-9]|--[a-z-]+)");
    std::istringstream lines(sub.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) continue;
      const size_t start = line.find('-');
      const std::string head = line.substr(start, line.find("  ", start) - start);
      for (std::sregex_iterator m(head.begin(), head.end(), option), end; m != end; ++m) {
        EXPECT_NE(manual.find((*m)[2].str()), std::string::npos) << (*m)[2].str();
      }
    }
  }
}

// The README's section on the tool names every command that the help lists.
TEST(Help, TheReadmeNamesEveryCommand) {
  const std::string readme = read_file(ZFA_README);
  const size_t start = readme.find("## The `zfa` tool");
  ASSERT_NE(start, std::string::npos);
  const std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);
  for (const std::string& name : listed_commands(run_zfa({"--help"}).out))
    EXPECT_NE(section.find("`" + name + "`"), std::string::npos) << name;
}

// The program zfa starts comes from --helper or the library's default, never from the
// environment.
TEST(HelperChoice, ThePoisonedEnvironmentRunsNothing) {
  TempDir dir;
  const std::string script = dir / "fake-helper", marker = dir / "ran";
  write_file(script, "#!/bin/sh\ntouch " + marker + "\n");
  ::chmod(script.c_str(), 0755);
  auto poisoned = [&] {
    for (const char* name : {"ZFA_HELPER", "ZFA_WRAPPER", "ZFA_TEST_WRAPPER"})
      setenv(name, script.c_str(), 1);
  };
  ZfaRun named = run_zfa({"ping"}, "", poisoned);
  EXPECT_EQ(named.status, 0) << named.err;
  run_zfa({"--helper", "", "ping"}, "", poisoned);  // the library's default, wherever it is
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Help, UnknownCommandOrOptionIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"no-such-command"}, {"--no-such-option", "ping"}, {}}) {
    ZfaRun r = run_zfa(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Try 'zfa --help'"), std::string::npos) << r.err;
  }
}

TEST(Trace, StatRequestAndReplyAreDecodedOnStandardError) {
  TempDir dir;
  const std::string file = dir / "file", missing = dir / "missing";
  write_file(file, "12345");
  ::chmod(file.c_str(), 0640);
  const std::string request_line =
      "-> REQ_STAT (7) payload " + std::to_string(4 + file.size()) + ": path=\"" + file + "\"\n";
  ZfaRun found = run_zfa({"--trace", "stat", "-L", file});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.err.find(request_line), std::string::npos) << found.err;
  EXPECT_NE(found.err.find("<- REQ_STAT (7) payload 152: result=0 error=0 status=144 bytes ["),
            std::string::npos)
      << found.err;
  EXPECT_NE(found.err.find("{mode=0100640 size=5 uid=" + std::to_string(geteuid())),
            std::string::npos)
      << found.err;
  EXPECT_EQ(found.out.find("->"), std::string::npos) << "the trace goes to standard error only";

  ZfaRun lost = run_zfa({"--trace", "stat", "-L", missing});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.err.find("<- REQ_STAT (7) payload 152: result=-1 error=ENOENT (" +
                          std::to_string(ENOENT) + ") status=144 bytes [00 00"),
            std::string::npos)
      << lost.err;
}

// find's tests that read no status record leave the walk's leaf optimisation on: a directory
// of files alone costs no status query; those that read one query every entry.
TEST(FindQueries, OnlyTheTestsThatReadTheStatusRecordQueryEachEntry) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path leaf = dir.path() / "leaf";
  fs::create_directories(leaf);
  for (int i = 0; i < 20; ++i)
    write_file((leaf / std::to_string(i)).string(), "");
  const std::string audit = dir / "audit";
  // The status queries of find over the leaf with `expression`, as the audit counts them.
  const auto queries = [&](const std::vector<std::string>& expression) {
    std::vector<std::string> words = {"--audit=" + audit, "find", "-q", leaf.string()};
    words.insert(words.end(), expression.begin(), expression.end());
    ZfaRun r = run_zfa(words);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream lines(audit);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find("\"command\":\"REQ_LSTAT\"") != std::string::npos;
    fs::remove(audit);
    return n;
  };
  if (queries({"-name", "x"}) > 2) GTEST_SKIP() << "no leaf optimisation on this file system";
  const struct {
    std::vector<std::string> expression;
    bool reads_status;
  } cases[] = {
      {{"-regex", ".*/1.*", "-o", "-iregex", "X"}, false},
      {{"-ipath", "*/1", "-o", "-wholename", "x", "-o", "-iwholename", "x"}, false},
      {{"-xdev", "-daystart", "(", "-true", ",", "-false", ")"}, false},
      {{"-mtime", "-1"}, true},
      {{"-newermt", "@0"}, true},
      {{"-anewer", (leaf / "1").string()}, true},
      {{"-perm", "-u+r"}, true},
      {{"-user", "0", "-o", "-nogroup"}, true},
      {{"-links", "1"}, true},
      {{"-samefile", (leaf / "1").string()}, true},
      {{"-readable"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression[0]);
    if (c.reads_status) {
      EXPECT_GE(queries(c.expression), 21u);
    } else {
      EXPECT_LE(queries(c.expression), 2u);
    }
  }
}

// -xdev names a directory on another file system but does not enter it; /dev/pts, where
// every Linux system mounts its own, is one that no test case has to make.
TEST(FindQueries, XdevEntersNoDirectoryOnAnotherFileSystem) {
  struct stat dev = {}, pts = {};
  if (::stat("/dev", &dev) != 0 || ::stat("/dev/pts", &pts) != 0 ||
      ::access("/dev/pts/ptmx", F_OK) != 0 || dev.st_dev == pts.st_dev) {
    GTEST_SKIP() << "no /dev/pts mounted apart from /dev";
  }
  for (const char* mount : {"-xdev", "-mount"}) {
    ZfaRun kept = run_zfa({"find", "-q", "/dev", mount, "-path", "/dev/pts*"});
    EXPECT_EQ(kept.out, "/dev/pts\n") << mount;
  }
  ZfaRun entered = run_zfa({"find", "-q", "/dev", "-path", "/dev/pts/ptmx"});
  EXPECT_EQ(entered.out, "/dev/pts/ptmx\n");
}

TEST(Raw, PrintsEachReplyInHexAndDecoded) {
  TempDir dir;
  const std::string missing = dir / "missing";
  const std::string request = Request(REQ_STAT).field(missing).bytes();
  ZfaRun r = run_zfa({"raw", hex_of(request.substr(0, 5)), hex_of(request.substr(5)),
                      hex_of(Request(REQ_ECHO).bytes())});
  EXPECT_EQ(r.status, 0) << r.err;
  // The reply's first row: payload length, code, result -1, the error number.
  Reply expected{{8 + sizeof(struct stat), REQ_STAT},
                 Request(0).i32(-1).i32(ENOENT).bytes().substr(kHeaderSize)};
  EXPECT_NE(r.out.find("0000  " + spaced_hex(expected.bytes().substr(0, 16))), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("-> REQ_STAT (7) payload " + std::to_string(4 + missing.size()) +
                       ": path=\"" + missing + "\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("<- REQ_STAT (7) payload 152: result=-1 error=ENOENT (2) status=144 bytes"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("<- REQ_ECHO (0) payload 0:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("helper: exit status 0"), std::string::npos);
}

TEST(Raw, MalformedFramesShowHowTheHelperEnded) {
  const struct {
    std::string bytes;
    std::string described;
  } cases[] = {
      {Request(30).bytes(), "-> unknown command (30) payload 0:"},
      {Request(REQ_STAT).field("/tmp").bytes().substr(0, 12),
       "!! incomplete frame, 4 payload bytes"},
      {Request(REQ_STAT).field("/").raw("x").bytes(), "!! 1 bytes beyond the fields"},
  };
  for (const auto& c : cases) {
    ZfaRun r = run_zfa({"raw", hex_of(c.bytes)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.described), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("reply"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("helper: exit status 255"), std::string::npos) << r.out;
  }
  for (const char* bad : {"0", "zz", "0x07"})
    EXPECT_EQ(run_zfa({"raw", bad}).status, 2) << bad;
}

}  // namespace
}  // namespace zfa::test
