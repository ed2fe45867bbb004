// SPDX-License-Identifier: MIT
// The walk for names and types only: the same visits, names and directories as a walk that
// queries everything, with no status query in a folder that holds no subdirectory and none past
// the last subdirectory that its link count promises; every entry queried where the link counts
// cannot be trusted or links are followed. And find and ls -R over it print what they printed.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;
using Follow = WalkOptions::Follow;

// root: three folders of files (leaves), one holding them beside files of its own, an empty
// one, files and a link.
struct Tree {
  TempDir dir;
  std::string root = dir / "root";
  size_t files_in_leaves = 0;
  Tree() {
    for (const char* leaf : {"/top/a", "/top/b", "/top/c"}) {
      fs::create_directories(root + leaf);
      for (int i = 0; i < 6; ++i, ++files_in_leaves)
        write_file(root + leaf + "/f" + std::to_string(i), "x");
    }
    for (int i = 0; i < 5; ++i)
      write_file(root + "/top/g" + std::to_string(i), "");
    fs::create_directory(root + "/empty");
    write_file(root + "/h", "h");
    fs::create_directory_symlink("top", root + "/l");
  }
};

struct Walked {
  std::vector<std::string> visits;  // path and whether it is a directory, in order
  size_t unqueried = 0;
  size_t queries = 0;  // REQ_LSTAT sent: the entries' status queries
};

Walked walk(const std::string& root, WalkOptions o, Options options = helper_options()) {
  Walked w;
  options.audit = [&w](const AuditRecord& r) {
    if (r.code == REQ_LSTAT) ++w.queries;
  };
  Helper h = Helper::start(options);
  h.walk(
      root,
      [&](const WalkEntry& e) {
        w.visits.push_back(e.path + (e.is_directory() ? " d" : " -"));
        if (!e.queried) {
          ++w.unqueried;
          EXPECT_TRUE(e.status.ok());
          EXPECT_EQ(e.status.st.st_mode, 0u);
        }
        return WalkAction::go_on;
      },
      o);
  std::sort(w.visits.begin(), w.visits.end());  // several helpers: the same set
  return w;
}

TEST(WalkNamesOnly, TheSameVisitsWithoutTheQueriesTheLinkCountsMakeNeedless) {
  Tree t;
  for (unsigned helpers : {1u, 4u}) {
    SCOPED_TRACE(helpers);
    WalkOptions all;
    all.helpers = helpers;
    WalkOptions names = all;
    names.names_only = true;
    const Walked full = walk(t.root, all), leaf = walk(t.root, names);
    EXPECT_EQ(leaf.visits, full.visits);
    EXPECT_EQ(full.unqueried, 0u);
    // The leaves' files at least; each entry queried once or not at all.
    EXPECT_GE(leaf.unqueried, t.files_in_leaves);
    EXPECT_EQ(leaf.queries + leaf.unqueried, full.queries);
  }
}

TEST(WalkNamesOnly, EveryEntryIsQueriedWhereLinkCountsCannotBeTrustedOrLinksAreFollowed) {
  Tree t;
  WalkOptions names;
  names.names_only = true;
  const Walked full = walk(t.root, {});

  Options one_link = helper_options();
  one_link.before_exec = [] {
    setenv("LD_PRELOAD", ZFA_TEST_ONE_LINK_DIRECTORIES, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  };
  const Walked counted_none = walk(t.root, names, one_link);
  EXPECT_EQ(counted_none.visits, full.visits);
  EXPECT_EQ(counted_none.unqueried, 0u);

  names.follow = Follow::always;
  WalkOptions following;
  following.follow = Follow::always;
  const Walked followed = walk(t.root, names);
  EXPECT_EQ(followed.visits, walk(t.root, following).visits);
  EXPECT_EQ(followed.unqueried, 0u);
}

TEST(WalkNamesOnly, FindAndLsRPrintWhatTheyPrintedWithAndWithoutNoleaf) {
  Tree t;
  const ZfaRun names = run_zfa({"find", t.root, "-name", "f*"});
  const ZfaRun noleaf = run_zfa({"find", t.root, "-noleaf", "-name", "f*"});
  const ZfaRun typed = run_zfa({"find", t.root, "-type", "f", "-name", "f*"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(std::count(names.out.begin(), names.out.end(), '\n'), 18);
  EXPECT_EQ(noleaf.out, names.out);
  EXPECT_EQ(typed.out, names.out);
  const ZfaRun listed = run_zfa({"ls", "-R", t.root});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find(t.root + "/top/c:\nf0\nf1\n"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace zfa::test
