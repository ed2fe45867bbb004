// SPDX-License-Identifier: MIT
// The tree walk: every entry once, depth first, a directory's contents between its two visits;
// links followed only when asked; a directory replaced under the walk is not entered; the walk
// runs on a helper of its own, so the visitor may use the caller's Helper meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;
using Follow = WalkOptions::Follow;
using Visit = WalkEntry::Visit;

// root/a/f, root/a/b/g, root/e (empty), root/l -> a, root/dangling -> missing, root/h.
struct Tree {
  TempDir dir;
  std::string root = dir / "root";
  Tree() {
    fs::create_directories(root + "/a/b");
    fs::create_directory(root + "/e");
    write_file(root + "/a/f", "f");
    write_file(root + "/a/b/g", "g");
    write_file(root + "/h", "h");
    fs::create_directory_symlink("a", root + "/l");
    fs::create_symlink("missing", root + "/dangling");
  }
};

struct Seen {
  Visit visit;
  std::string path;  // below the root, "" for the root
  size_t depth;
  mode_t type;
};

std::vector<Seen> walk_all(Helper& h, const std::string& root, WalkOptions options = {},
                           std::function<WalkAction(const WalkEntry&)> decide = {}) {
  std::vector<Seen> seen;
  h.walk(
      root,
      [&](const WalkEntry& e) {
        seen.push_back({e.visit, e.path.substr(std::min(e.path.size(), root.size() + 1)), e.depth,
                        static_cast<mode_t>(e.status.st.st_mode & S_IFMT)});
        return decide ? decide(e) : WalkAction::go_on;
      },
      options);
  return seen;
}

std::vector<std::string> paths_of(const std::vector<Seen>& seen, Visit visit = Visit::before) {
  std::vector<std::string> out;
  for (const Seen& s : seen)
    if (s.visit == visit) out.push_back(s.path);
  std::sort(out.begin(), out.end());
  return out;
}

size_t position(const std::vector<Seen>& seen, const std::string& path, Visit visit) {
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].path == path && seen[i].visit == visit) return i;
  ADD_FAILURE() << "no visit of " << path;
  return 0;
}

TEST(Walk, VisitsEveryEntryOnceWithADirectorysContentsBetweenItsTwoVisits) {
  Tree t;
  Helper h = start_helper();
  WalkOptions o;
  o.after_directories = true;
  const std::vector<Seen> seen = walk_all(h, t.root, o);
  EXPECT_EQ(paths_of(seen),
            (std::vector<std::string>{"", "a", "a/b", "a/b/g", "a/f", "dangling", "e", "h", "l"}));
  EXPECT_EQ(paths_of(seen, Visit::after), (std::vector<std::string>{"", "a", "a/b", "e"}));
  EXPECT_EQ(seen.front().path, "");
  EXPECT_EQ(seen.back().path, "");
  EXPECT_EQ(seen.back().visit, Visit::after);
  for (const char* inner : {"a/f", "a/b", "a/b/g"}) {
    EXPECT_LT(position(seen, "a", Visit::before), position(seen, inner, Visit::before));
    EXPECT_LT(position(seen, inner, Visit::before), position(seen, "a", Visit::after));
  }
  for (const Seen& s : seen) {
    EXPECT_EQ(s.depth, s.path.empty() ? 0 : 1 + std::count(s.path.begin(), s.path.end(), '/'));
    if (s.path == "l" || s.path == "dangling") {
      EXPECT_EQ(s.type, S_IFLNK) << s.path;
    }
  }
}

#ifdef __linux__
// The walk reaches a directory's entries through the number that the helper gave it. Here every
// other directory the helper opens gets another number than the lowest free one (by a library
// preloaded into the helper): the walk sees the same entries, in the same order, as without it.
TEST(Walk, SeesTheSameTreeWhateverNumbersTheHelperGivesTheDirectories) {
  Tree t;
  fs::create_directories(t.root + "/e/1/2/3");
  for (const char* name : {"a/b/x", "e/1/y", "e/1/2/z", "e/1/2/3/w"})
    write_file(t.root + "/" + name, name);
  WalkOptions o;
  o.after_directories = true;
  Helper plain = start_helper();
  const std::vector<Seen> expected = walk_all(plain, t.root, o);
  Options renumbering = helper_options();
  renumbering.before_exec = [] {
    setenv("LD_PRELOAD", ZFA_TEST_RENUMBER_DIRECTORIES, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  };
  Helper h = start_helper(renumbering);
  const std::vector<Seen> seen = walk_all(h, t.root, o);
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].visit, expected[i].visit) << expected[i].path;
    EXPECT_EQ(seen[i].path, expected[i].path);
    EXPECT_EQ(seen[i].type, expected[i].type) << expected[i].path;
  }
  EXPECT_EQ(paths_of(seen, Visit::unreadable), std::vector<std::string>{});
}
#endif

TEST(Walk, FollowsLinksOnlyWhenAsked) {
  Tree t;
  fs::create_directory_symlink(t.root, t.dir / "root-link");
  fs::create_directory_symlink("../..", t.root + "/a/b/up");  // back to the root
  Helper h = start_helper();
  const std::string link = t.dir / "root-link";

  // Never: the root link itself is the one entry.
  std::vector<Seen> never = walk_all(h, link);
  ASSERT_EQ(never.size(), 1u);
  EXPECT_EQ(never[0].type, S_IFLNK);

  // The root only: the tree below it, its links not followed.
  WalkOptions root;
  root.follow = Follow::root;
  EXPECT_EQ(paths_of(walk_all(h, link, root)),
            (std::vector<std::string>{"", "a", "a/b", "a/b/g", "a/b/up", "a/f", "dangling", "e",
                                      "h", "l"}));

  // Always: l leads into a, a dangling link is reported as the link, the way back up is a loop.
  WalkOptions always;
  always.follow = Follow::always;
  std::vector<Seen> all;
  std::vector<std::string> loops;
  h.walk(
      t.root,
      [&](const WalkEntry& e) {
        all.push_back({e.visit, e.path.substr(t.root.size()), e.depth,
                       static_cast<mode_t>(e.status.st.st_mode & S_IFMT)});
        if (e.visit == Visit::unreadable && e.loop) loops.push_back(e.path);
        return WalkAction::go_on;
      },
      always);
  std::map<std::string, mode_t> types;
  for (const Seen& s : all)
    if (s.visit == Visit::before) types[s.path] = s.type;
  EXPECT_EQ(types["/l"], S_IFDIR);
  EXPECT_EQ(types["/l/f"], S_IFREG);
  EXPECT_EQ(types["/l/b/g"], S_IFREG);
  EXPECT_EQ(types["/dangling"], S_IFLNK);
  std::sort(loops.begin(), loops.end());
  EXPECT_EQ(loops, (std::vector<std::string>{t.root + "/a/b/up", t.root + "/l/b/up"}));
}

TEST(Walk, TheVisitorSkipsASubtreeOrStopsTheWalk) {
  Tree t;
  Helper h = start_helper();
  std::vector<Seen> skipped = walk_all(h, t.root, {}, [&](const WalkEntry& e) {
    return e.path == t.root + "/a" ? WalkAction::skip : WalkAction::go_on;
  });
  EXPECT_EQ(paths_of(skipped), (std::vector<std::string>{"", "a", "dangling", "e", "h", "l"}));
  std::vector<Seen> stopped = walk_all(h, t.root, {}, [&](const WalkEntry& e) {
    return e.depth == 1 ? WalkAction::stop : WalkAction::go_on;
  });
  EXPECT_EQ(stopped.size(), 2u);
}

// Between the visit of a directory and its opening, the name is given to another directory (and,
// in a second walk, to a link to one): the walk does not go in, so what the newcomer holds is
// never visited.
TEST(Walk, ADirectoryReplacedMeanwhileIsNotEntered) {
  for (bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "replaced by a link" : "replaced by a directory");
    Tree t;
    fs::create_directory(t.dir / "intruder");
    write_file(t.dir / "intruder/planted", "x");
    Helper h = start_helper();
    std::vector<std::string> unreadable;
    bool changed = false;
    std::vector<Seen> seen = walk_all(h, t.root, {}, [&](const WalkEntry& e) {
      if (e.visit == Visit::before && e.path == t.root + "/a") {
        fs::rename(t.root + "/a", t.dir / "a.moved");
        if (by_link) {
          fs::create_directory_symlink(t.dir / "intruder", t.root + "/a");
        } else {
          fs::rename(t.dir / "intruder", t.root + "/a");
        }
      }
      if (e.visit == Visit::unreadable) {
        unreadable.push_back(e.path);
        changed = e.changed;
      }
      return WalkAction::go_on;
    });
    EXPECT_EQ(unreadable, std::vector<std::string>{t.root + "/a"});
    EXPECT_EQ(changed, !by_link);  // a link is refused by the opening itself (O_NOFOLLOW)
    for (const std::string& p : paths_of(seen))
      EXPECT_EQ(p.find("planted"), std::string::npos);
  }
}

// The caller's Helper keeps its own current file and listing while the visitor uses it.
TEST(Walk, TheVisitorMayUseTheCallersHelperMeanwhile) {
  Tree t;
  Helper h = start_helper();
  ASSERT_GE(h.open(t.root + "/h", O_RDONLY).result, 0);
  ASSERT_TRUE(h.opendir(t.root + "/e").ok());
  size_t files = 0;
  h.walk(t.root, [&](const WalkEntry& e) {
    if (e.visit == Visit::before && S_ISREG(e.status.st.st_mode)) {
      ++files;
      EXPECT_EQ(h.stat(e.path).st.st_ino, e.status.st.st_ino);
    }
    return WalkAction::go_on;
  });
  EXPECT_EQ(files, 3u);
  DataReply still = h.read(10);
  EXPECT_EQ(still.data, "h");
  EntryReply from_e = h.readdir();  // the listing of e, opened before the walk, is still open
  EXPECT_TRUE(from_e.listing_open);
}

TEST(Walk, RunsUnderTheIdentityInForceAndGoesOnPastWhatItCannotRead) {
  ZFA_REQUIRE_ROOT();
  Tree t;
  fs::permissions(t.root, fs::perms(0755));
  fs::permissions(t.root + "/a", fs::perms(0700));
  fs::permissions(t.root + "/e", fs::perms(0755));
  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  Helper h = start_helper(o);
  ASSERT_TRUE(h.set_identity(65534, 65534).ok());
  std::vector<Seen> unreadable;
  int error = 0;
  std::vector<Seen> seen = walk_all(h, t.root, {}, [&](const WalkEntry& e) {
    if (e.visit == Visit::unreadable) error = e.failure.error;
    return WalkAction::go_on;
  });
  EXPECT_EQ(paths_of(seen, Visit::unreadable), std::vector<std::string>{"a"});
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(paths_of(seen), (std::vector<std::string>{"", "a", "dangling", "e", "h", "l"}));
  // Back at the start, by a switch sent behind a request still unanswered: with no audit record
  // kept, the other requests are only counted, and the switch's reply must still be its own.
  h.send(Request(REQ_STAT).field(t.root));
  h.send(Request(REQ_SET_IDENTITY).u32(0).u32(0));
  EXPECT_EQ(h.read_reply().header.code, REQ_STAT);
  EXPECT_EQ(h.read_reply().payload, std::string(8, '\0')) << "the switch succeeded";
  EXPECT_EQ(paths_of(walk_all(h, t.root)).size(), 9u);
}

TEST(Walk, RefusesWhatItCannotStartItsOwnHelperFor) {
  ZFA_REQUIRE_ROOT();
  Tree t;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Helper attached = Helper::attach(sv[0], sv[0]);
  EXPECT_THROW(attached.walk(t.root, [](const WalkEntry&) { return WalkAction::go_on; }),
               std::logic_error);
  ::close(sv[1]);
  Options o = helper_options();
  o.before_exec = [] {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);  // no privilege to switch
  };
  o.program = reachable_programs().helper;  // the build tree may be closed to that user
  Helper unprivileged = start_helper(o);
  // A failed switch leaves an identity the walk cannot reproduce for sure.
  EXPECT_FALSE(unprivileged.set_identity(12345, 12345).ok());
  EXPECT_THROW(unprivileged.walk(t.root, [](const WalkEntry&) { return WalkAction::go_on; }),
               std::logic_error);
}

// Levels are kept on the heap: depth costs memory, not stack or descriptors.
TEST(Walk, ADeepTreeIsWalkedToTheBottom) {
  TempDir dir;
  std::string path = dir.path();
  const size_t start = path.size();
  size_t levels = 0;
  while (levels < 600) {
    path += "/d";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ++levels;
  }
  Helper h = start_helper();
  size_t deepest = 0, visits = 0;
  h.walk(dir.path(), [&](const WalkEntry& e) {
    ++visits;
    deepest = std::max(deepest, e.depth);
    EXPECT_EQ(e.visit, Visit::before) << e.path.size() - start;
    return WalkAction::go_on;
  });
  EXPECT_EQ(deepest, levels);
  EXPECT_EQ(visits, levels + 1);
}

}  // namespace
}  // namespace zfa::test
