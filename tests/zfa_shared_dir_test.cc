// SPDX-License-Identifier: MIT
// zfa run as root in a directory that another user owns. That user may rename, create and swap
// names there between any two of zfa's requests; the helper stand-in of
// fixtures/swapping_helper.cc makes such a move at one fixed point of the conversation. Whatever
// the move, zfa acts only on what it looked at, created or opened, and a root-only file or
// directory elsewhere keeps its bytes, its mode and its entries.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

constexpr uid_t kOther = 65534;  // the user who owns the shared directory

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A shared directory `home` owned by the other user, and beside it a root-only directory
// `victim` holding two files, which no run may touch.
class SharedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root to act for another user";
    home = dir / "home";
    victim = dir / "victim";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    write_file(victim + "/secret", "root's secret\n");
    write_file(victim + "/other", "other\n");
    ::chmod((victim + "/secret").c_str(), 0600);
  }

  // Makes `path` (in the shared directory) the other user's.
  void give(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0); }

  // zfa with the other user's moves at `at` ("before CODE N" or "after CODE N"); `fail` makes
  // requests fail without reaching the helper ("CODE N ERRNO").
  ZfaRun run(const std::vector<std::string>& args, const std::string& at, const std::string& moves,
             const std::string& fail = "") {
    // The stand-in swaps from a thread of its own, which no confined helper may start.
    std::vector<std::string> words{"--no-confine", "--helper", ZFA_TEST_SWAPPING_HELPER};
    words.insert(words.end(), args.begin(), args.end());
    const std::string log = dir / "moves.log";
    return run_zfa(words, "", [&] {
      setenv("ZFA_SWAP_AT", at.c_str(), 1);
      setenv("ZFA_SWAP_DO", moves.c_str(), 1);
      setenv("ZFA_SWAP_FAIL", fail.c_str(), 1);
      setenv("ZFA_SWAP_AS", "65534:65534", 1);
      setenv("ZFA_SWAP_LOG", log.c_str(), 1);
    });
  }

  std::string moves_made() { return read_file(dir / "moves.log"); }
  // Whether the other user's moves were made, every one of them: each line of the log ends in
  // ": done" (a refused move ends in its error's text).
  bool every_move_made() {
    const std::string log = moves_made();
    size_t lines = 0;
    for (size_t at = 0, end; at < log.size(); at = end + 1, ++lines) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      if (!log.substr(at, end - at).ends_with(": done")) return false;
    }
    return lines > 0;
  }

  void expect_victim_untouched() {
    EXPECT_EQ(mode_of(victim) & 07777, 0700u);
    EXPECT_EQ(names_in(victim), (std::vector<std::string>{"other", "secret"}));
    EXPECT_EQ(read_file(victim + "/secret"), "root's secret\n");
    EXPECT_EQ(mode_of(victim + "/secret") & 07777, 0600u);
  }

  TempDir dir;
  std::string home, victim;
};

// mkdir -m gives the mode to mkdir itself (the helper runs with a file-creation mask of 0); a
// set-id bit that mkdir cannot set goes through the directory opened without following a link.
TEST_F(SharedDir, MkdirModeIsNotRedirectedByASwapAfterTheMkdir) {
  for (const char* mode : {"0777", "2777"}) {
    SCOPED_TRACE(mode);
    const std::string made = home + "/new";
    ZfaRun r = run({"mkdir", "-m", mode, made}, "after REQ_MKDIR 1",
                   "rename " + made + " " + home + "/moved\nsymlink " + victim + " " + made);
    EXPECT_NE(moves_made().find("symlink " + victim + " " + made + ": done"), std::string::npos);
    expect_victim_untouched();
    EXPECT_EQ(mode_of(home + "/moved") & 0777, 0777u);
    if (std::string(mode) == "2777") {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("'" + made + "'"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    std::filesystem::remove(made);
    std::filesystem::remove(home + "/moved");
    std::filesystem::remove(dir / "moves.log");
  }
}

// Without a swap, a set-id bit that mkdir does not set is still given.
TEST_F(SharedDir, MkdirModeWithSetGroupIdIsGivenThroughTheDirectoryItself) {
  ZfaRun r = run_zfa({"mkdir", "-m", "2750", home + "/g", home + "/plain"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(home + "/g") & 07777, 02750u);
  EXPECT_EQ(mode_of(home + "/plain") & 07777, 02750u);
}

// mkdir -p makes each level below one that it made itself through that level, held as a folder
// and checked to be the directory made: a new level swapped for a link to a root-only directory
// gets nothing made inside it, and the mode of the last level goes to no directory found there.
TEST_F(SharedDir, MkdirParentsMakesNothingThroughANewLevelSwappedForALink) {
  const auto levels = static_cast<int>(std::count(home.begin(), home.end(), '/'));
  const std::string made = home + "/a";
  const std::string to_victim =
      "rename " + made + " " + home + "/a.aside\nsymlink " + victim + " " + made;
  // A root directory elsewhere with a sticky, world-writable "tmp", whose mode bits are those
  // that mkdir gives a "tmp" made with 3777.
  const std::string sticky = dir / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((sticky + "/tmp").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((sticky + "/tmp").c_str(), 01777), 0);
  struct Case {
    std::vector<std::string> args;
    int nth;  // the REQ_MKDIR after which the level made is swapped
    std::string moves;
  } cases[] = {
      {{"mkdir", "-p", "-m", "0777", made + "/b/c"}, levels + 1, to_victim},
      {{"mkdir", "-p", made + "/b"}, levels + 1, to_victim},
      {{"mkdir", "-p", "-m", "3777", made + "/tmp"},
       levels + 2,
       "rename " + made + " " + home + "/a.aside\nsymlink " + sticky + " " + made},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + std::to_string(c.nth));
    ZfaRun r = run(c.args, "after REQ_MKDIR " + std::to_string(c.nth), c.moves);
    EXPECT_NE(moves_made().find("symlink"), std::string::npos) << moves_made();
    EXPECT_NE(moves_made().find(": done"), std::string::npos) << moves_made();
    expect_victim_untouched();
    EXPECT_EQ(mode_of(sticky + "/tmp") & 07777, 01777u);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("'" + made), std::string::npos) << r.err;
    for (const auto& e : std::filesystem::directory_iterator(home))
      std::filesystem::remove_all(e.path());
    std::filesystem::remove_all(victim + "/b");  // what a failure made there
    ::chmod((sticky + "/tmp").c_str(), 01777);
    std::filesystem::remove(dir / "moves.log");
  }
}

// A level made is held as the object itself: making the next one in it needs no right to read
// it, as mkdir -p goes on through a level whose mode the umask left without u+r.
TEST_F(SharedDir, MkdirParentsGoesOnThroughALevelItMayNotRead) {
  const std::string made = home + "/u/v/w";
  ZfaRun r = run_zfa({"--as", "65534:65534", "mkdir", "-p", made}, "", [] { ::umask(0477); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(home + "/u") & 07777, 0300u);
  EXPECT_TRUE(std::filesystem::is_directory(made));
}

// rm -r removes inside a tree only through the helper's own walk. When that walk fails, the
// removal may be tried once more and what is left may be listed, but nothing deeper than the
// operand is removed by name: a level swapped for a link to a root-only directory is never
// emptied through it.
TEST_F(SharedDir, RmRAfterAFailedTreeRemovalRemovesNothingThroughASwappedLevel) {
  struct Case {
    const char* fail;
    int status;
  } cases[] = {
      {"REQ_RMDIR_TREE 1 24", 0},                      // the second try removes it all
      {"REQ_RMDIR_TREE 1 39 REQ_RMDIR_TREE 2 39", 1},  // both fail: what is left is named
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    const std::string top = home + "/top";
    std::filesystem::create_directories(top + "/a");
    write_file(top + "/a/f", "");
    for (const auto& p : {top, top + "/a", top + "/a/f"})
      give(p);
    ZfaRun r = run({"rm", "-r", top}, "after REQ_LSTAT 2",
                   "rename " + top + "/a " + home + "/a.old\nsymlink " + victim + " " + top + "/a",
                   c.fail);
    expect_victim_untouched();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(std::filesystem::exists(top));
    } else {
      EXPECT_NE(r.err.find("zfa: cannot remove '" + top), std::string::npos) << r.err;
    }
    std::filesystem::remove_all(top);
    std::filesystem::remove_all(home + "/a.old");
    std::filesystem::remove(dir / "moves.log");
  }
}

// rm -r LINK/ names a directory through a link; it enters nothing and says why.
// rm -rv removes each entry on its own, through the folder it holds and checked to be the level
// the walk listed: a level swapped for a link to another directory after it was listed leads
// nowhere. Its entries have the victim's names, so a removal by the longer name would empty it.
TEST_F(SharedDir, RmRvRemovesEachEntryOnlyThroughTheLevelItListed) {
  const std::string top = home + "/top";
  std::filesystem::create_directories(top + "/a");
  write_file(top + "/a/secret", "");
  write_file(top + "/a/other", "");
  for (const auto& p : {top, top + "/a", top + "/a/secret", top + "/a/other"})
    give(p);
  // Before the first removal (the walk's own helper removes nothing): the folder is held
  // already, so the removals go into the level that was listed, and the link stays.
  ZfaRun r = run({"rm", "-rv", top}, "before REQ_UNLINK 1",
                 "rename " + top + "/a " + home + "/a.old\nsymlink " + victim + " " + top + "/a");
  EXPECT_TRUE(every_move_made()) << moves_made();
  expect_victim_untouched();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: cannot remove '" + top + "/a': Not a directory\n");
  EXPECT_TRUE(std::filesystem::is_symlink(top + "/a"));
  EXPECT_TRUE(std::filesystem::is_empty(home + "/a.old"));
}

// chmod -R changes each entry through itself, held without following a link and checked to be
// what the walk listed: an entry swapped for a link to a root-only directory between the hold
// and the change keeps the victim's mode, and the level is not entered through the link.
TEST_F(SharedDir, ChmodRChangesEachEntryOnlyThroughWhatTheWalkListed) {
  const std::string top = home + "/top";
  std::filesystem::create_directories(top + "/a");
  for (const auto& p : {top, top + "/a"})
    give(p);
  // The walk's own helper changes no mode: the second change is the one of top/a.
  ZfaRun r = run({"chmod", "-R", "777", top}, "before REQ_CHMOD 2",
                 "rename " + top + "/a " + home + "/a.old\nsymlink " + victim + " " + top + "/a");
  EXPECT_TRUE(every_move_made()) << moves_made();
  expect_victim_untouched();
  EXPECT_EQ(mode_of(home + "/a.old") & 07777, 0777u);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zfa: cannot read directory '" + top + "/a'"), std::string::npos) << r.err;
}

// Below a directory, chmod -R sends each file's change with the next file's open: the change
// goes through the descriptor that the file's own open answered and its status matched, so
// files swapped for links to the victim's in that exchange's window change nothing of the
// victim's; the one held is changed where it was renamed to, the one not yet held is refused.
TEST_F(SharedDir, ChmodRChainChangesOnlyWhatItHeldAndMatched) {
  const std::string top = home + "/top";
  std::filesystem::create_directories(top);
  write_file(top + "/f1", "1");
  write_file(top + "/f2", "2");
  for (const auto& p : {top, top + "/f1", top + "/f2"})
    give(p);
  // The first change is top's; the second the first file's, sent with the second's open.
  const std::string target = victim + "/secret";
  ZfaRun r = run({"chmod", "-R", "777", top}, "before REQ_CHMOD 2",
                 "rename " + top + "/f1 " + home + "/f1.old\nsymlink " + target + " " + top +
                     "/f1\nrename " + top + "/f2 " + home + "/f2.old\nsymlink " + target + " " +
                     top + "/f2");
  EXPECT_TRUE(every_move_made()) << moves_made();
  expect_victim_untouched();
  const mode_t first = mode_of(home + "/f1.old") & 07777,
               second = mode_of(home + "/f2.old") & 07777;
  // The walk lists in the platform's order: whichever file came first was held and changed.
  EXPECT_TRUE((first == 0777u) != (second == 0777u)) << std::oct << first << " " << second;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it was replaced after it was looked at"), std::string::npos) << r.err;
}

TEST_F(SharedDir, RmRThroughALinkWithAFinalSlashEntersNothing) {
  ASSERT_EQ(::symlink(victim.c_str(), (home + "/link").c_str()), 0);
  for (const char* operand : {"/link/", "/link//"}) {
    ZfaRun r = run_zfa({"rm", "-r", home + operand});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    expect_victim_untouched();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/link"));
}

// cp and put to a name that was missing create it exclusively, without following a link that
// the other user plants there after zfa looked.
TEST_F(SharedDir, CpAndPutToANewNameNeverCreateThroughAPlantedLink) {
  write_file(dir / "source", "attacker's bytes\n");
  const std::string made = home + "/new";
  const std::string outside = victim + "/planted";
  struct Case {
    std::vector<std::string> args;
    const char* at;
  } cases[] = {
      {{"cp", dir / "source", made}, "after REQ_LSTAT 1"},
      {{"put", made, dir / "source"}, "after REQ_STAT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ZfaRun r = run(c.args, c.at, "symlink " + outside + " " + made);
    EXPECT_NE(moves_made().find(": done"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'" + made + "'"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(outside));
    expect_victim_untouched();
    std::filesystem::remove(made);
    std::filesystem::remove(dir / "moves.log");
  }
}

// cp -r makes its new top 0700 and holds it; everything below is made through what it holds.
// The other user swapping the top for a link to a root-only directory gets nothing made in that
// directory: just after the top was made, the copy stops with a message; while it is being
// filled (after a level made through the top, or the first file), the copy goes on inside the
// directory made, which the other user renamed aside, and is whole there.
TEST_F(SharedDir, CpRMakesNothingThroughATopSwappedForALink) {
  const std::string source = dir / "tree";
  std::filesystem::create_directories(source + "/sub");
  write_file(source + "/a", "attacker's bytes\n");
  write_file(source + "/sub/b", "more\n");
  ASSERT_EQ(::symlink("a", (source + "/link").c_str()), 0);
  ::chmod(source.c_str(), 0755);
  const std::string made = home + "/new", aside = home + "/moved";
  const std::string swap = "rename " + made + " " + aside + "\nsymlink " + victim + " " + made;
  for (const char* at : {"after REQ_MKDIR 1", "after REQ_MKDIR 2", "after REQ_COPY 1"}) {
    SCOPED_TRACE(at);
    const bool at_once = std::string(at) == "after REQ_MKDIR 1";
    ZfaRun r = run({"cp", "-r", source, made}, at, swap);
    EXPECT_NE(moves_made().find("symlink " + victim + " " + made + ": done"), std::string::npos);
    expect_victim_untouched();
    if (at_once) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("'" + made), std::string::npos) << r.err;
      EXPECT_TRUE(names_in(aside).empty());
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(names_in(aside), (std::vector<std::string>{"a", "link", "sub"}));
      EXPECT_EQ(read_file(aside + "/sub/b"), "more\n");
      EXPECT_EQ(mode_of(aside) & 07777, 0755u);
    }
    std::filesystem::remove(made);
    std::filesystem::remove_all(aside);
    std::filesystem::remove(dir / "moves.log");
  }
  // Without a swap the same copy is whole, through the same stand-in.
  ZfaRun r = run({"cp", "-r", source, made}, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(made), (std::vector<std::string>{"a", "link", "sub"}));
  EXPECT_EQ(read_file(made + "/sub/b"), "more\n");
  EXPECT_EQ(mode_of(made) & 07777, 0755u);
}

// cp -r into a tree that the other user owns enters each folder there only as the directory it
// looked at, through the folder it holds, and creates each new name exclusively inside it: a
// folder swapped for a link to a root-only directory just before it is entered, or a link
// planted at a new name just before the file is made, gets nothing made or changed in the
// root-only directory, and cp says what it refused.
TEST_F(SharedDir, CpRIntoAnExistingTreeMakesNothingThroughASwappedName) {
  const std::string source = dir / "tree", dest = home + "/dest";
  std::filesystem::create_directories(source + "/sub");
  write_file(source + "/sub/x", "attacker's bytes\n");
  ::chmod(source.c_str(), 0755);
  struct Case {
    const char* at;
    std::string moves;
    std::string refused;
  } cases[] = {
      // The session's second open holds dest/sub, after its look found a folder there.
      {"before REQ_OPEN 2",
       "rename " + dest + "/sub " + dest + "/sub.aside\nsymlink " + victim + " " + dest + "/sub",
       "zfa: cannot copy into '" + dest + "/sub': Not a directory\n"},
      // With no folder to enter, the second open is the exclusive create of dest/new.
      {"before REQ_OPEN 2", "symlink " + victim + "/planted " + dest + "/new",
       "zfa: cannot create regular file '" + dest + "/new': File exists\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moves);
    std::filesystem::create_directories(dest);
    give(dest);
    const bool with_sub = c.moves.starts_with("rename");
    if (with_sub) {
      std::filesystem::create_directories(dest + "/sub");
      give(dest + "/sub");
      std::filesystem::remove(source + "/new");
    } else {
      std::filesystem::remove_all(source + "/sub");
      write_file(source + "/new", "new bytes\n");
    }
    ZfaRun r = run({"cp", "-rT", source, dest}, c.at, c.moves);
    EXPECT_NE(moves_made().find(": done"), std::string::npos) << moves_made();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
    expect_victim_untouched();
    EXPECT_FALSE(std::filesystem::exists(victim + "/planted"));
    if (with_sub) {
      EXPECT_TRUE(names_in(dest + "/sub.aside").empty());
    }
    std::filesystem::remove_all(dest);
    std::filesystem::remove(dir / "moves.log");
  }
}

// cp -r --preserve=links makes a second name of a copy only when the name it links from is
// still the copy made: the other user replacing the first copy (in a folder they own) by a link
// to a root-only file just before the link is made gets no second name of anything but the
// copy; the name made is taken back and cp says so.
TEST_F(SharedDir, CpRPreserveLinksLinksOnlyTheCopyItMade) {
  const std::string source = dir / "tree", dest = home + "/dest";
  std::filesystem::create_directories(source + "/a");
  std::filesystem::create_directories(source + "/b");
  write_file(source + "/a/f", "linked\n");
  ASSERT_EQ(::link((source + "/a/f").c_str(), (source + "/b/f").c_str()), 0);
  for (const char* sub : {"", "/a", "/b"}) {
    std::filesystem::create_directories(dest + sub);
    give(dest + sub);
  }
  // Whichever of a/f and b/f is copied first is replaced.
  const std::string to_secret = "hijack " + dest + "/a f " + victim + "/secret\nhijack " + dest +
                                "/b f " + victim + "/secret";
  ZfaRun r = run({"cp", "-rT", "--preserve=links", source, dest}, "before REQ_LINK 1", to_secret);
  EXPECT_NE(moves_made().find(": done"), std::string::npos) << moves_made();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": it was replaced after it was made"), std::string::npos) << r.err;
  expect_victim_untouched();
  struct stat st {};
  ASSERT_EQ(::stat((victim + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  // One f is the other user's link; the other name was taken back.
  const bool a_first = std::filesystem::is_symlink(dest + "/a/f");
  EXPECT_TRUE(std::filesystem::is_symlink(dest + (a_first ? "/a/f" : "/b/f")));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(dest + (a_first ? "/b/f" : "/a/f"))));

  // Without a move the two copies are one file.
  std::filesystem::remove_all(dest);
  std::filesystem::create_directories(dest);
  give(dest);
  r = run({"cp", "-r", "--preserve=links", source, dest}, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat a {
  }, b{};
  ASSERT_EQ(::lstat((dest + "/tree/a/f").c_str(), &a), 0);
  ASSERT_EQ(::lstat((dest + "/tree/b/f").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);

  // The same for two names given as sources: the first copy, replaced before the link.
  std::filesystem::remove_all(dest);
  std::filesystem::remove(dir / "moves.log");
  std::filesystem::create_directories(dest);
  give(dest);
  ASSERT_EQ(::link((source + "/a/f").c_str(), (source + "/g").c_str()), 0);
  r = run({"cp", "--preserve=links", source + "/a/f", source + "/g", dest}, "before REQ_LINK 1",
          "hijack " + dest + " f " + victim + "/secret");
  EXPECT_TRUE(every_move_made()) << moves_made();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": it was replaced after it was made"), std::string::npos) << r.err;
  expect_victim_untouched();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest + "/g")));
}

// An existing destination is opened as it stands and used only when it is the file looked at:
// swapped for a link to a root-only file after the look, it is refused and the file keeps its
// bytes.
TEST_F(SharedDir, CpAndPutIntoAnExistingNameActOnlyOnTheFileLookedAt) {
  write_file(dir / "source", "attacker's bytes\n");
  const std::string target = home + "/existing";
  struct Case {
    std::vector<std::string> args;
    const char* at;
  } cases[] = {
      {{"cp", dir / "source", target}, "after REQ_STAT 3"},
      {{"put", target, dir / "source"}, "after REQ_STAT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    write_file(target, "old\n");
    give(target);
    ZfaRun r =
        run(c.args, c.at,
            "rename " + target + " " + home + "/aside\nsymlink " + victim + "/secret " + target);
    EXPECT_NE(moves_made().find("symlink " + victim + "/secret " + target + ": done"),
              std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'" + target + "'"), std::string::npos) << r.err;
    expect_victim_untouched();
    EXPECT_EQ(read_file(home + "/aside"), "old\n");
    std::filesystem::remove(target);
    std::filesystem::remove(home + "/aside");
    std::filesystem::remove(dir / "moves.log");
  }
}

// cp holds its source open as cp opens it and copies it only when it is the file looked at: a
// source swapped for a link to a root-only file after the look is skipped, and no copy of the
// secret appears.
TEST_F(SharedDir, CpReadsOnlyTheSourceItLookedAt) {
  const std::string from = home + "/upload", to = dir / "copy";
  write_file(from, "attacker's bytes\n");
  give(from);
  ZfaRun r = run({"cp", from, to}, "after REQ_STAT 3",
                 "rename " + from + " " + from + ".aside\nsymlink " + victim + "/secret " + from);
  EXPECT_NE(moves_made().find("symlink " + victim + "/secret " + from + ": done"),
            std::string::npos);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: skipping file '" + from + "', as it was replaced while being copied\n");
  EXPECT_FALSE(std::filesystem::exists(to) && read_file(to) == "root's secret\n");
  expect_victim_untouched();
}

// The other multi-step commands, each with a swap between the request that looks (or makes)
// and the one that acts: the name is replaced by a link to a root-only file or directory, or a
// fresh name by one. chmod changes a mode only through the file whose mode it read; truncate,
// mktemp and the rest act through what they opened or made, or by a request that follows no
// link (rename, link, symlink); ls -l and readlink -f only read. None of them reaches the victim.
TEST_F(SharedDir, EveryOtherCommandActsOnlyOnWhatItLookedAtOrMade) {
  const std::string f = home + "/f";
  const std::string to_secret =
      "rename " + f + " " + f + ".aside\nsymlink " + victim + "/secret " + f;
  write_file(dir / "batch", "chmod 0777 " + f + "\n");
  struct Case {
    std::vector<std::string> args;
    const char* at;
    std::string moves;
    int status;
  } cases[] = {
      {{"chmod", "u+x", f}, "after REQ_STAT 1", to_secret, 1},
      {{"chmod", "0777", f}, "after REQ_STAT 1", to_secret, 1},
      {{"batch", dir / "batch"}, "after REQ_STAT 1", to_secret, 1},
      {{"truncate", "-s", "+5", f}, "after REQ_OPEN 1", to_secret, 0},
      {{"mktemp", "-p", home},
       "after REQ_MKSTEMP 1",
       "hijack " + home + " tmp. " + victim + "/secret",
       0},
      {{"ln", "-sf", "elsewhere", f},
       "after REQ_SYMLINK 1",
       "hijack " + home + " .zfa. " + victim + "/secret",
       0},
      {{"ln", "-f", home + "/g", f},
       "after REQ_LINK 1",
       "hijack " + home + " .zfa. " + victim + "/secret",
       0},
      {{"mv", home + "/g", f}, "after REQ_LSTAT 2", to_secret, 0},
      {{"ls", "-l", home}, "after REQ_CLOSEDIR 1", to_secret, 0},
      {{"readlink", "-f", f}, "after REQ_READLINK 3", to_secret, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    write_file(f, "f\n");
    write_file(home + "/g", "g\n");
    give(f);
    give(home + "/g");
    ZfaRun r = run(c.args, c.at, c.moves);
    EXPECT_NE(moves_made().find(": done"), std::string::npos) << moves_made();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("replaced"), std::string::npos) << r.err;
    }
    expect_victim_untouched();
    for (const auto& e : std::filesystem::directory_iterator(home))
      std::filesystem::remove_all(e.path());
    std::filesystem::remove(dir / "moves.log");
  }
}

// mv to another file system fills its fresh copy through the descriptor that made it and
// opens the source without following a link, checked to be the file looked at: a fresh name
// swapped for a link to a root-only file, or a source swapped for one, moves no byte of it and
// changes nothing of it.
TEST_F(SharedDir, MvToAnotherFileSystemWritesOnlyWhatItMadeAndReadsOnlyWhatItLookedAt) {
  OtherFileSystem other(home, kOther);
  if (other.path.empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  const std::string from = home + "/upload", to = other.path + "/upload";
  struct Case {
    const char* what;
    const char* at;
    std::string moves;
    int status;
  } cases[] = {
      {"fresh name swapped", "after REQ_MKSTEMP 1",
       "hijack " + other.path + " .zfa. " + victim + "/secret", 0},
      {"source swapped", "after REQ_LSTAT 2",
       "rename " + from + " " + from + ".aside\nsymlink " + victim + "/secret " + from, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(from, "attacker's bytes\n");
    ::chmod(from.c_str(), 0666);
    give(from);
    ZfaRun r = run({"mv", from, to}, c.at, c.moves);
    EXPECT_NE(moves_made().find(": done"), std::string::npos) << moves_made();
    EXPECT_EQ(r.status, c.status) << r.err;
    expect_victim_untouched();
    // No copy of the secret anywhere on the other side.
    for (const auto& e : std::filesystem::directory_iterator(other.path)) {
      if (!e.is_symlink()) {
        EXPECT_NE(read_file(e.path().string()), "root's secret\n") << e.path();
      }
    }
    std::filesystem::remove_all(other.path);
    std::filesystem::create_directory(other.path);
    ASSERT_EQ(::chown(other.path.c_str(), kOther, kOther), 0);
    std::filesystem::remove(from);
    std::filesystem::remove(from + ".aside");
    std::filesystem::remove(dir / "moves.log");
  }
}

// A set-id file that keeps its owner and group keeps its set-id bits, given through the
// descriptor of the copy; one of another owner loses them.
TEST_F(SharedDir, MvToAnotherFileSystemKeepsSetIdBitsOnlyWhereTheOwnerStays) {
  OtherFileSystem other(home, kOther);
  if (other.path.empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  write_file(dir / "own", "#!/bin/sh\n");
  ::chmod((dir / "own").c_str(), 06755);
  write_file(home + "/theirs", "#!/bin/sh\n");
  give(home + "/theirs");
  ::chmod((home + "/theirs").c_str(), 06755);
  ZfaRun r = run_zfa({"mv", dir / "own", home + "/theirs", other.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(other.path + "/own") & 07777, 06755u);
  EXPECT_EQ(mode_of(other.path + "/theirs") & 07777, 0755u);
}

// put to a dangling link refuses, as cp does: the link's target would be made wherever it points.
TEST_F(SharedDir, PutRefusesADanglingLink) {
  write_file(dir / "source", "bytes\n");
  ASSERT_EQ(::symlink((victim + "/planted").c_str(), (home + "/new").c_str()), 0);
  ZfaRun r = run_zfa({"put", home + "/new", dir / "source"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfa: not writing through dangling symlink '" + home + "/new'\n");
  expect_victim_untouched();
}

}  // namespace
}  // namespace zfa::test
