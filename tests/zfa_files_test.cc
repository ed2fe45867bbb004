// SPDX-License-Identifier: MIT
// The zfa file subcommands, run as a user would run them.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

TEST(ZfaFiles, PutThenCatRoundTripsBeyondOneRequest) {
  TempDir dir;
  // The data is 12345 bytes longer than kTransferLimit, so a put or cat that stopped after one
  // transfer of that size would lose the tail.
  std::string data(kTransferLimit + 12345, '\0');
  // The pattern repeats every 251 bytes, so a block that is lost, doubled or shifted changes the
  // content unless its length is a multiple of 251.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 31 % 251);

  ZfaRun put = run_zfa({"put", dir / "f"}, data);
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_TRUE(read_file(dir / "f") == data);

  write_file(dir / "local", "from a local file\n");
  // The destination still holds the long data, so the exact comparison also shows that put cuts
  // the file to the 18 new bytes.
  EXPECT_EQ(run_zfa({"put", dir / "f", dir / "local"}).status, 0);
  EXPECT_EQ(read_file(dir / "f"), "from a local file\n");

  write_file(dir / "g", "second\n");
  ZfaRun cat = run_zfa({"cat", dir / "f", dir / "g"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, "from a local file\nsecond\n");
  EXPECT_EQ(cat.err, "");

  // - is standard input, for cat and for put's LOCAL.
  EXPECT_EQ(run_zfa({"put", dir / "g", "-"}, "from stdin\n").status, 0);
  // The input has no line end, so the operands must be joined with nothing between them.
  EXPECT_EQ(run_zfa({"cat", "-", dir / "g"}, "first ").out, "first from stdin\n");
  EXPECT_EQ(run_zfa({"cat"}, "alone").out, "alone");

  ZfaRun big = run_zfa({"put", dir / "big"}, data);
  ASSERT_EQ(big.status, 0);
  EXPECT_TRUE(run_zfa({"cat", dir / "big"}).out == data);
}

TEST(ZfaFiles, FailuresAreReportedInCoreutilsForm) {
  TempDir dir;
  write_file(dir / "keep", "keep");
  const std::string missing = dir / "missing";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // cp and truncate can create a missing destination, so their failing cases use missing/x, whose
  // parent directory does not exist.
  const Case cases[] = {
      {{"cat", missing, dir / "keep"}, "zfa: " + missing + ": No such file or directory\n"},
      {{"put", dir / "keep", missing},
       "zfa: cannot open '" + missing + "' for reading: No such file or directory\n"},
      {{"cp", missing, dir / "keep"},
       "zfa: cannot stat '" + missing + "': No such file or directory\n"},
      {{"cp", dir / "keep", missing + "/x"},
       "zfa: cannot create regular file '" + missing + "/x': No such file or directory\n"},
      {{"truncate", "-s", "0", missing + "/x"},
       "zfa: cannot open '" + missing + "/x' for writing: No such file or directory\n"},
      {{"mktemp", dir / "missing/tXXXXXX"},
       "zfa: failed to create file via template '" + dir / "missing/tXXXXXX" +
           "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ZfaRun r = run_zfa(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  ZfaRun ls = run_zfa({"ls", missing});
  EXPECT_EQ(ls.status, 2);
  EXPECT_EQ(ls.err, "zfa: cannot access '" + missing + "': No such file or directory\n");
  // The failed put and one failed cp both named this file as destination; its content survives
  // only if neither emptied it before finding the source missing.
  EXPECT_EQ(read_file(dir / "keep"), "keep");
  EXPECT_EQ(run_zfa({"cat", missing, dir / "keep"}).out, "keep");
}

TEST(ZfaFiles, LsSortsAndHidesDotNamesWithoutA) {
  TempDir dir;
  for (const char* name : {"b", "a", ".hidden", "C"})
    write_file(dir / name, "");
  ZfaRun plain = run_zfa({"ls", dir.path().string()});
  EXPECT_EQ(plain.status, 0);
  // Names sort by byte value: C (67) comes before a (97).
  EXPECT_EQ(plain.out, "C\na\nb\n");
  EXPECT_EQ(run_zfa({"ls", "-a", dir.path().string()}).out, ".\n..\n.hidden\nC\na\nb\n");
}

// Entries of a folder that can be read but not searched: ls names each one it cannot look at
// and shows it all the same, with '?' for what is not known, as ls does; listed further by -R,
// and by -L when it cannot follow a link, which is then at least known as one.
TEST(ZfaFiles, LsShowsTheEntriesItCannotLookAtAsUnknown) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  fs::create_directories(dir / "c d/sub");
  write_file(dir / "c d/f", "data");
  ASSERT_EQ(::symlink("nowhere", (dir / "c d/-e").c_str()), 0);
  fs::permissions(dir / "c d", fs::perms(0744));
  auto in_dir = [&] {
    if (::chdir(dir.path().c_str()) != 0) _exit(126);
  };
  const std::string denied =
      "zfa: cannot access 'c d/-e': Permission denied\n"
      "zfa: cannot access 'c d/f': Permission denied\n"
      "zfa: cannot access 'c d/sub': Permission denied\n";
  const std::string unknown = "?????????? ? ? ? ?            ? ";
  struct Case {
    std::vector<std::string> options;
    std::string out;
  } const cases[] = {
      {{"-l"}, "total 0\n" + unknown + "-e\n" + unknown + "f\n" + unknown + "sub\n"},
      {{"-li"}, "total 0\n? " + unknown + "-e\n? " + unknown + "f\n? " + unknown + "sub\n"},
      {{"-i"}, "? -e\n? f\n? sub\n"},
      {{"-lR"}, "c d:\ntotal 0\n" + unknown + "-e\n" + unknown + "f\n" + unknown + "sub\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> args{"--as", "nobody", "ls"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("c d");
    ZfaRun r = run_zfa(args, "", in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, denied);
  }
  // The messages come after the heading of the listing they belong to, as ls says them.
  for (const char* options : {"-lR", "-l"}) {
    ZfaRun both = run_zfa({"--as", "nobody", "ls", options, "c d", "c d"}, "", [&] {
      in_dir();
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
    });
    EXPECT_EQ(both.out.substr(0, 5 + denied.size()), "c d:\n" + denied) << both.out;
  }
  fs::permissions(dir / "c d", fs::perms(0755));
  ZfaRun followed = run_zfa({"ls", "-lL", "c d/-e"}, "", in_dir);
  EXPECT_EQ(followed.status, 2);
  ZfaRun below = run_zfa({"ls", "-lL", "c d"}, "", in_dir);
  EXPECT_EQ(below.status, 1);
  EXPECT_NE(below.out.find("\nl????????? ? ?"), std::string::npos) << below.out;
}

TEST(ZfaFiles, CpTruncateAndMktempDoTheirWork) {
  TempDir dir;
  write_file(dir / "src", "0123456789");
  EXPECT_EQ(run_zfa({"cp", "-m", "640", dir / "src", dir / "dst"}).status, 0);
  EXPECT_EQ(read_file(dir / "dst"), "0123456789");

  EXPECT_EQ(run_zfa({"truncate", "-s", "4", dir / "dst"}).status, 0);
  EXPECT_EQ(read_file(dir / "dst"), "0123");
  EXPECT_EQ(run_zfa({"truncate", "-s", "1K", dir / "dst"}).status, 0);
  EXPECT_EQ(fs::file_size(dir / "dst"), 1024u);

  ZfaRun made = run_zfa({"mktemp", "-m", "604", dir / "t.XXXXXX"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Each X gives way to one character, so the name is as long as the template; the extra 1 is the
  // line end, cut off below.
  ASSERT_EQ(made.out.size(), (dir / "t.XXXXXX").size() + 1);
  std::string name = made.out.substr(0, made.out.size() - 1);
  EXPECT_EQ(fs::status(name).permissions(), fs::perms(0604));
  EXPECT_EQ(fs::file_size(name), 0u);

  // As mktemp does, every trailing X is replaced, not only the last six.
  made = run_zfa({"mktemp", dir / "long.XXXXXXXXXX"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Replacing only the last six of the ten X's would leave four in a row.
  EXPECT_EQ(made.out.find("XXXX"), std::string::npos) << made.out;
}

// Each size form, applied by zfa and by coreutils' truncate to the same 10-byte file.
TEST(ZfaFiles, TruncateReadsSizesAsCoreutilsDoes) {
  TempDir dir;
  const std::string ours = dir / "ours", theirs = dir / "theirs";
  // From 10 bytes, +5 gives 15, <4 caps at 4, >20 raises to 20, /4 rounds down to 8 and %4 rounds
  // up to 12. Forms such as x and /0 are errors.
  for (const char* size :
       {"+5", "-3",  "-20",  "<4", "<20", ">4", ">20", "/4", "%4", "%10", "7",
        "1K", "1KB", "1KiB", "2M", "+1k", "x",  "/0",  "%0", "5X", "",    "--5"}) {
    SCOPED_TRACE(std::string("-s '") + size + "'");
    // Both files start again at 10 bytes each round, since relative sizes depend on the current
    // one.
    write_file(ours, "0123456789");
    write_file(theirs, "0123456789");
    ZfaRun r = run_zfa({"truncate", "-s", size, ours});
    // The single quotes keep the shell from taking < and > as redirections.
    int coreutils =
        std::system(("truncate -s '" + std::string(size) + "' " + theirs + " 2>/dev/null").c_str());
    // std::system returns a wait status, so the exit code has to be extracted before it is
    // compared.
    EXPECT_EQ(r.status, WEXITSTATUS(coreutils)) << r.err;
    EXPECT_EQ(fs::file_size(ours), fs::file_size(theirs));
    EXPECT_EQ(read_file(ours).substr(0, 10), read_file(theirs).substr(0, 10));
  }
}

TEST(ZfaFiles, PutChecksItsLocalSourceBeforeTouchingTheDestination) {
  TempDir dir;
  // put takes the destination first, so this file is what each case would overwrite.
  const std::string keep = dir / "keep.txt";
  write_file(keep, "keep");
  fs::create_directory(dir / "d");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"put", keep, dir / "d"}, "zfa: cannot read '" + dir / "d" + "': Is a directory\n"},
      {{"put", keep, keep}, "zfa: '" + keep + "' and '" + keep + "' are the same file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ZfaRun r = run_zfa(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(keep), "keep");
  }
  // A directory on standard input is refused in the same way.
  ZfaRun r = run_zfa({"put", keep}, "", [&] {
    // A directory can be opened read-only and fails only when read, so a successful open does not
    // show that the source is usable.
    int d = ::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY);
    dup2(d, 0);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot read 'standard input': Is a directory\n");
  EXPECT_EQ(read_file(keep), "keep");
}

TEST(ZfaFiles, CpGivesANewCopyTheSourceModeLessTheMask) {
  TempDir dir;
  // The mask can be read only by setting it, so it is set briefly and put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // With a mask of 022, 0751 stays 0751 and 04755 becomes 0755; with 077, 0751 would become 0700.
  struct {
    mode_t source;
    std::vector<std::string> options;
    mode_t copy;
  } const cases[] = {
      {0600, {}, 0600},
      {0751, {}, 0751 & ~mask},
      {04755, {}, 0755 & ~mask},  // as cp without --preserve: no set-id bits
      {0600, {"-m", "640"}, 0640 & ~mask},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Both names use the same n, as it is incremented only after the second is built; each case
    // thus creates a new destination.
    const std::string source = dir / ("s" + std::to_string(n)),
                      copy = dir / ("c" + std::to_string(n++));
    // The mode is set after writing, because a write can clear set-id bits and chmod ignores the
    // mask.
    write_file(source, "data");
    ::chmod(source.c_str(), c.source);
    std::vector<std::string> args{"cp"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {source, copy});
    ZfaRun r = run_zfa(args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // 07777 drops the file type but keeps the set-id bits, so a leftover 04000 would fail here.
    EXPECT_EQ(st.st_mode & 07777, c.copy);
    EXPECT_EQ(read_file(copy), "data");
  }
}

TEST(ZfaFiles, EverySubcommandHasHelp) {
  for (const char* name : {"cat", "put", "cp", "ls", "truncate", "mktemp"}) {
    SCOPED_TRACE(name);
    ZfaRun r = run_zfa({name, "--help"});
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 can match only at the start, so nothing may be printed before the
    // usage line.
    EXPECT_EQ(r.out.rfind(std::string("Usage: zfa ") + name + " ", 0), 0u) << r.out;
  }
}

}  // namespace
}  // namespace zfa::test
