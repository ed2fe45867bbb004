// SPDX-License-Identifier: MIT
// zfa batch: many commands through one helper, one per line.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

TEST(ZfaBatch, RunsMixedCommandsUntilTheFirstFailureThatMayNotFail) {
  TempDir dir;
  const std::string d = dir.path().string();
  write_file(dir / "local", "local bytes\n");
  const std::string script = dir / "script";
  write_file(script,
             "# set up\n"
             "mkdir -p " +
                 d +
                 "/a/b\n"
                 "\n"
                 "put " +
                 d + "/a/'with space' " + d +
                 "/local   # a comment\n"
                 "cp " +
                 d + "/a/\"with space\" " + d +
                 "/a/b\n"
                 "  -rm " +
                 d +
                 "/missing\n"
                 "cat " +
                 d +
                 "/a/b/with\\ space\n"
                 "rm " +
                 d +
                 "/gone\n"
                 "mkdir " +
                 d + "/never\n");
  // The subcommand and the -b option must behave alike, so both runs are held to the same status,
  // output and messages.
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"batch", script}, std::vector<std::string>{"-b", script}}) {
    SCOPED_TRACE(how[0]);
    // The second run must make the tree itself; files left by the first would satisfy the content
    // check below even if put and cp had done nothing.
    fs::remove_all(dir / "a");
    ZfaRun r = run_zfa(how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "local bytes\n");
    EXPECT_EQ(r.err, "zfa: " + script + ":6: cannot remove '" + d +
                         "/missing': No such file or directory\n"
                         "zfa: " +
                         script + ":8: cannot remove '" + d +
                         "/gone': No such file or directory\n");
    // The script writes this one name three ways: in single quotes for put, in double quotes for
    // cp and with a backslash for cat. The copy is found here if each comes out as a single word
    // with a blank in it.
    EXPECT_EQ(read_file(dir / "a/b/with space"), "local bytes\n");
    EXPECT_FALSE(fs::exists(dir / "never"));
  }
}

TEST(ZfaBatch, AWrongLineEndsTheBatchWithItsLineNumber) {
  TempDir dir;
  struct Case {
    std::string lines;
    // The wrong command's own status for a usage error becomes the batch's: 2 for ls, 1 for rm.
    int status;
    std::string err;
  } const cases[] = {
      {"ls " + dir.path().string() + "\nrm -Q x\n", 1,
       "zfa: standard input:2: rm: invalid option -- 'Q'\n"
       "Try 'zfa rm --help' for more information.\n"},
      {"\nls --bad\n", 2,
       "zfa: standard input:2: ls: unrecognized option '--bad'\n"
       "Try 'zfa ls --help' for more information.\n"},
      {"mkdir 'open quote\n", 1, "zfa: standard input:1: unterminated quote (')\n"},
      {"frobnicate x\n", 1, "zfa: standard input:1: unknown command 'frobnicate'\n"},
      {"batch x\n", 1, "zfa: standard input:1: unknown command 'batch'\n"},
      {"put x\n", 1,
       "zfa: standard input:1: put: standard input holds the batch; name a file instead of -\n"},
      {"rm -ri " + (dir / "after") + "\n", 1,
       "zfa: standard input:1: rm: standard input holds the batch, so -i and -I have no answers "
       "there\n"},
      {"as no-such-user-zfa\n", 1, "zfa: standard input:1: as: invalid user: 'no-such-user-zfa'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // A valid mkdir follows the wrong line, so the folder "after" would show that the batch had
    // gone on.
    ZfaRun r = run_zfa({"batch"}, c.lines + "mkdir " + (dir / "after") + "\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // The cases share one TempDir, which works because no case may leave this folder behind.
    EXPECT_FALSE(fs::exists(dir / "after"));
  }
}

// After 'cd DIR' every relative name of a later line is DIR/NAME, as if written so; words that
// name no file (chmod's MODE, the content of ln -s) stay as they are, absolute names too. The
// folder is not held: a line after it is moved away finds nothing there.
TEST(ZfaBatch, CdMakesLaterRelativeNamesNamesInsideIt) {
  TempDir dir;
  const std::string d = dir.path().string();
  write_file(dir / "top", "top\n");
  ZfaRun r = run_zfa({"batch"}, "cd " + d +
                                    "\n"
                                    "mkdir -p a/b\n"
                                    "cd a\n"
                                    "cp ../top copy\n"
                                    "chmod 600 copy\n"
                                    "ln -s copy link\n"
                                    "mv -t b copy\n"
                                    "cd b\n"
                                    "touch new\n"
                                    "cat copy " +
                                    d +
                                    "/top\n"
                                    "-cd missing\n"
                                    "cd\n"
                                    "mv " +
                                    d + "/a " + d +
                                    "/moved\n"
                                    "cd " +
                                    d +
                                    "/moved/b\n"
                                    "mv " +
                                    d + "/moved " + d +
                                    "/again\n"
                                    "touch gone\n"
                                    "mkdir never\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "top\ntop\n");
  EXPECT_EQ(r.err,
            "zfa: standard input:11: cd: missing: No such file or directory\n"
            "zfa: standard input:16: cannot touch '" +
                d + "/moved/b/gone': No such file or directory\n");
  EXPECT_EQ(read_file(dir / "again/b/copy"), "top\n");
  EXPECT_EQ(fs::status(dir / "again/b/copy").permissions(), fs::perms(0600));
  // The link's content is the bare word "copy", not d/a/copy, although the link itself was made
  // inside d/a.
  EXPECT_EQ(fs::read_symlink(dir / "again/link"), "copy");
  EXPECT_TRUE(fs::exists(dir / "again/b/new"));
  // Had the batch held the folder itself rather than its name, the last two lines would have
  // worked in here, where the folder was moved.
  EXPECT_FALSE(fs::exists(dir / "again/b/never"));
}

// The arguments of options that name files are names like the operands: after 'cd in' they are
// in/NAME, as written so; the words that name none (find's tests, the content of ln -s, raw's
// hex) are not. zfa runs one folder above, where none of these names exists.
TEST(ZfaBatch, CdPlacesTheFilesThatOptionsName) {
  // Each case gets a fresh tree and a two-line batch, "cd in" and then its own line. The last two
  // fields are optional: size 0 and perms::unknown mean that nothing is compared.
  struct Case {
    std::string line;
    std::string out;   // what the output begins with
    std::string made;  // a name, below the folder zfa runs in, that the line must leave
    uintmax_t size = 0;
    fs::perms mode = fs::perms::unknown;
  } const cases[] = {
      {"cp -t work src", "", "in/work/src"},
      {"cp --target-directory=work src", "", "in/work/src"},
      {"mv -t work src", "", "in/work/src"},
      {"mv --target-directory work src", "", "in/work/src"},
      {"ln -t work src", "", "in/work/src"},
      {"ln -s -t work src", "", "in/work/src"},
      {"truncate -r ref src", "", "in/src", 7},
      {"truncate --reference=ref src", "", "in/src", 7},
      {"chmod --reference=ref src", "", "in/src", 4, fs::perms(0640)},
      {"mktemp -p work xXXXXX", "in/work/x", "in/work"},
      {"mktemp --tmpdir=work xXXXXX", "in/work/x", "in/work"},
      {"mktemp -t xXXXXX", "tmp/x", "tmp"},  // in $TMPDIR, as without cd
      {"realpath --relative-to=dst a", "../a\n", "in/a"},
      {"realpath --relative-to dst a", "../a\n", "in/a"},
      {"realpath --relative-base=. a", "a\n", "in/a"},
      {"find new -newer ref", "in/new\n", "in/new"},
      {"find new -name -newer -o -newer ref", "in/new\n", "in/new"},
      // Words that name no file stay as they are.
      {"find new -name new", "in/new\n", "in/new"},
      {"ln -s nowhere", "", "in/nowhere"},  // the link goes in the folder, its content as given
      {"raw 00000000 00000000", "", "in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    // Parents come before children, as create_directory makes one level at a time.
    for (const char* folder : {"in", "in/work", "in/dst", "tmp"})
      fs::create_directory(dir / folder);
    write_file(dir / "in/src", "data");
    write_file(dir / "in/a", "");
    // Seven bytes against the four of src, so truncate -r has a size to change: the expected 7 can
    // come from this file alone.
    write_file(dir / "in/ref", "7 bytes");
    fs::permissions(dir / "in/ref", fs::perms(0640));
    // A day's distance makes in/new newer than ref whatever the resolution of the file system's
    // times.
    fs::last_write_time(dir / "in/ref", fs::file_time_type::clock::now() - std::chrono::hours(24));
    write_file(dir / "in/new", "");
    ZfaRun r = run_zfa({"batch"}, "cd in\n" + c.line + "\n", [&] {
      // TMPDIR is relative on purpose: "mktemp -t" must give tmp/x and not in/tmp/x, so cd leaves
      // the variable's value as it is.
      setenv("TMPDIR", "tmp", 1);
      if (::chdir(dir.path().c_str()) != 0) _exit(126);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // A prefix is compared because mktemp's last letters are random: "in/work/x" matches whatever
    // replaces the X's. An empty expectation accepts any output.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    // The link itself is looked at, not its target: in/nowhere dangles, and following it would
    // report it missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / c.made)));
    // For mktemp the expected name is a folder that the fixture already made, so its existence
    // proves nothing; the new file shows in the folder no longer being empty.
    if (c.line.starts_with("mktemp")) {
      EXPECT_FALSE(fs::is_empty(dir / c.made));
    }
    if (c.size != 0) {
      EXPECT_EQ(fs::file_size(dir / c.made), c.size);
    }
    if (c.mode != fs::perms::unknown) {
      EXPECT_EQ(fs::status(dir / c.made).permissions(), c.mode);
    }
  }
}

// A new directory belongs to whoever made it, so the owners of the four folders record which
// identity was in force at each mkdir. The last switch, back to root, is made while an ordinary
// user is in force.
TEST(ZfaBatch, AsLinesSwitchTheIdentityForTheLinesAfterThem) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  fs::create_directory(dir / "open");
  // Open to all, since nobody and 12345 have to create entries in a folder that root made.
  fs::permissions(dir / "open", fs::perms::all);
  const std::string open = dir / "open";
  ZfaRun r = run_zfa({"batch"}, "mkdir " + open +
                                    "/root1\n"
                                    "as nobody\n"
                                    "mkdir " +
                                    open +
                                    "/nobody\n"
                                    "as 12345:54321\n"
                                    "mkdir " +
                                    open +
                                    "/numbers\n"
                                    "as root\n"
                                    "mkdir " +
                                    open + "/root2\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // 12345:54321 has a different user and group, so a swap of the two would be noticed.
  struct {
    const char* name;
    uid_t uid;
    gid_t gid;
  } const made[] = {
      {"root1", 0, 0}, {"nobody", 65534, 65534}, {"numbers", 12345, 54321}, {"root2", 0, 0}};
  for (const auto& m : made) {
    struct stat st {};
    // A failed stat has to end the test here: the zeroed record would otherwise pass for root's
    // 0:0.
    ASSERT_EQ(::stat((open + "/" + m.name).c_str(), &st), 0) << m.name;
    EXPECT_EQ(st.st_uid, m.uid) << m.name;
    EXPECT_EQ(st.st_gid, m.gid) << m.name;
  }
}

}  // namespace
}  // namespace zfa::test
