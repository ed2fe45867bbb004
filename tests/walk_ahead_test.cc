// SPDX-License-Identifier: MIT
// The walk with several helpers (WalkOptions::helpers): the same visits as with one, in the same
// order, with the same failures, loops and changed directories; nothing read ahead that the
// caller refused; no helper, thread or descriptor left when it ends, however it ends.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;
using Follow = WalkOptions::Follow;
using Visit = WalkEntry::Visit;

// A tree of `dirs` directories and `files` files put at random places, with links among them
// (to a directory, to the way up, to nothing) and, every so often, a directory that only its
// owner (root) may read.
void make_random_tree(const std::string& root, unsigned seed, int dirs, int files) {
  std::mt19937 random(seed);
  std::vector<std::string> all{root};
  fs::create_directory(root);
  fs::permissions(root, fs::perms(0755));
  auto any = [&] { return all[random() % all.size()]; };
  for (int i = 0; i < dirs; ++i) {
    const std::string d = any() + "/d" + std::to_string(i);
    fs::create_directory(d);
    fs::permissions(d, fs::perms(random() % 9 == 0 ? 0700 : 0755));
    all.push_back(d);
  }
  for (int i = 0; i < files; ++i)
    write_file(any() + "/f" + std::to_string(i), std::string(random() % 100, 'x'));
  // Links up (loops where links are followed), to nothing, and a few to other directories (each
  // of which, followed, is walked again where it is linked).
  for (int i = 0; i < dirs / 4; ++i) {
    const std::string at = any() + "/l" + std::to_string(i);
    if (i < 3) {
      fs::create_directory_symlink(any(), at);
    } else if (i % 2 == 0) {
      fs::create_directory_symlink(i % 4 == 0 ? ".." : "../..", at);
    } else {
      fs::create_symlink("missing", at);
    }
  }
}

// Everything a visit says, as one line.
std::string described(const WalkEntry& e) {
  std::ostringstream out;
  out << static_cast<int>(e.visit) << ' ' << e.path << ' ' << e.depth << ' ' << e.status.result
      << '/' << e.status.error << ' ' << std::oct << e.status.st.st_mode << std::dec << ' '
      << e.status.st.st_ino << ' ' << e.failure.result << '/' << e.failure.error << ' ' << e.changed
      << e.loop;
  return out.str();
}

size_t count_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++n;
  return n;
}

struct Walked {
  std::vector<std::string> visits;
  size_t most_children = 0;  // the most processes of this one seen during the walk
};

Walked walk_with(Helper& h, const std::string& root, WalkOptions o, unsigned helpers,
                 const std::function<WalkAction(const WalkEntry&)>& decide = {}) {
  o.helpers = helpers;
  Walked w;
  h.walk(
      root,
      [&](const WalkEntry& e) {
        w.visits.push_back(described(e));
        if (e.visit == Visit::before && e.is_directory() && w.visits.size() % 8 == 1)
          w.most_children = std::max(w.most_children, children_now());
        return decide ? decide(e) : WalkAction::go_on;
      },
      o);
  return w;
}

Options without_leak_checks() {
  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  return o;
}

// Over random trees, with every rule for links, as root and as a user who cannot read some of
// the directories: four helpers give exactly the visits that one gives.
TEST(WalkAhead, GivesTheSameVisitsAsOneHelper) {
  TempDir dir;
  const std::string root = dir / "root";
  make_random_tree(root, 7, 300, 900);
  Helper h = start_helper(without_leak_checks());
  const size_t children = children_now();
  std::vector<uint32_t> ids{0};
  if (running_as_root()) ids.push_back(65534);
  for (uint32_t id : ids) {
    ASSERT_TRUE(h.set_identity(id, id).ok());
    for (Follow follow : {Follow::never, Follow::root, Follow::always}) {
      SCOPED_TRACE("as " + std::to_string(id) + ", follow " +
                   std::to_string(static_cast<int>(follow)));
      WalkOptions o;
      o.follow = follow;
      o.after_directories = true;
      const Walked one = walk_with(h, root, o, 1);
      const Walked four = walk_with(h, root, o, 4);
      ASSERT_GT(one.visits.size(), 600u);
      EXPECT_EQ(four.visits, one.visits);
      EXPECT_EQ(one.most_children, children + 1);  // the walk's own helper
      EXPECT_GT(four.most_children, children + 1) << "no helper entered directories ahead";
      const auto has = [&](const char* what) {
        return std::any_of(one.visits.begin(), one.visits.end(),
                           [&](const std::string& v) { return v.find(what) != v.npos; });
      };
      if (id != 0) {
        EXPECT_TRUE(has("-1/13 "));  // EACCES: a directory it cannot read
      }
      if (follow == Follow::always) {
        EXPECT_TRUE(has(" -1/0 01"));  // a loop
      }
    }
  }
}

// What the caller refuses to have entered ahead (here: deeper than 2, and names pruned by the
// visitor) is never opened by any of the walk's helpers, and the visits stay those of one helper.
TEST(WalkAhead, EntersNothingAheadThatTheCallerRefused) {
  TempDir dir;
  const std::string root = dir / "root";
  make_random_tree(root, 11, 200, 300);
  for (const char* pruned : {"pruned", "d0/pruned"}) {
    fs::create_directories(root + "/" + pruned + "/below");
    write_file(root + "/" + pruned + "/below/f", "f");
  }
  std::vector<std::string> opened;
  Options with_audit = helper_options();
  with_audit.audit = [&](const AuditRecord& r) {
    if (r.code == REQ_OPEN || r.code == REQ_OPENDIR) opened.push_back(r.paths.at(0));
  };
  Helper h = start_helper(with_audit);
  const size_t children = children_now();
  const auto refused = [](const WalkEntry& e) {
    return e.depth > 2 || fs::path(e.path).filename() == "pruned";
  };
  const auto decide = [&](const WalkEntry& e) {
    return e.visit == Visit::before && refused(e) ? WalkAction::skip : WalkAction::go_on;
  };
  WalkOptions o;
  o.may_enter_ahead = [&](const WalkEntry& e) { return !refused(e); };
  const Walked one = walk_with(h, root, o, 1, decide);
  opened.clear();
  const Walked four = walk_with(h, root, o, 4, decide);
  EXPECT_EQ(four.visits, one.visits);
  EXPECT_GT(four.most_children, children + 1);
  ASSERT_FALSE(opened.empty());
  for (const std::string& path : opened) {
    EXPECT_EQ(path.find("pruned"), path.npos) << path;
    if (path.starts_with(root)) {
      EXPECT_LE(std::count(path.begin() + root.size(), path.end(), '/'), 2) << path;
    }
  }
}

// Another user swaps a directory for one of their own just before the walk's helper that enters
// it opens it (the stand-in for the helper makes the move at that request, in whichever of the
// walk's helpers is asked for the directory): reported as changed, nothing of the newcomer's
// visited, with four helpers as with one.
TEST(WalkAhead, ADirectorySwappedByAnotherUserIsReportedAsChanged) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  const std::string shared = dir / "shared", root = shared + "/root";
  const std::string swapped = root + "/d3/d4";
  fs::create_directories(swapped + "/inner");
  for (const char* d : {"d1", "d2", "d3/d5", "d3/d6"})
    fs::create_directories(root + "/" + d + "/x");
  write_file(swapped + "/inner/kept", "k");
  fs::create_directories(shared + "/theirs/planted-dir");
  write_file(shared + "/theirs/planted", "p");
  for (const auto& e : fs::recursive_directory_iterator(shared))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  const std::string log = dir / "moves";
  Options o = helper_options();
  o.program = ZFA_TEST_SWAPPING_HELPER;
  o.confine = false;  // the stand-in swaps from a thread of its own, which no helper starts
  o.before_exec = [&] {
    setenv("ZFA_SWAP_AT", ("before REQ_OPEN 1 " + swapped).c_str(), 1);
    setenv("ZFA_SWAP_DO",
           ("rename " + swapped + " " + shared + "/aside\nrename " + shared + "/theirs " + swapped)
               .c_str(),
           1);
    setenv("ZFA_SWAP_AS", "65534:65534", 1);
    setenv("ZFA_SWAP_LOG", log.c_str(), 1);
  };
  std::vector<std::vector<std::string>> runs;
  for (unsigned helpers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    fs::remove(log);
    Helper h = start_helper(o);
    WalkOptions w;
    w.after_directories = true;
    std::vector<std::string> changed;
    const Walked walked = walk_with(h, root, w, helpers, [&](const WalkEntry& e) {
      if (e.visit == Visit::unreadable && e.changed) changed.push_back(e.path);
      return WalkAction::go_on;
    });
    EXPECT_EQ(read_file(log), "rename " + swapped + " " + shared + "/aside: done\nrename " +
                                  shared + "/theirs " + swapped + ": done\n");
    EXPECT_EQ(changed, std::vector<std::string>{swapped});
    for (const std::string& v : walked.visits)
      EXPECT_EQ(v.find("planted"), v.npos) << v;
    runs.push_back(walked.visits);
    fs::rename(swapped, shared + "/theirs");  // as it was, for the next walk
    fs::rename(shared + "/aside", swapped);
  }
  EXPECT_EQ(runs[1], runs[0]);
}

// However the walk ends (the visitor stops it, or throws, while other helpers are reading ahead,
// one of them held up in a directory that takes long), every helper it started is gone, and so
// are its threads and descriptors; the walk does not wait for the directory that takes long.
// The threads block the signals that the caller handles, and the caller's mask is as it was.
TEST(WalkAhead, LeavesNoHelperThreadOrDescriptorHoweverItEnds) {
  TempDir dir;
  const std::string root = dir / "root";
  for (int i = 0; i < 12; ++i) {
    fs::create_directories(root + "/d" + std::to_string(i) + "/e");
    write_file(root + "/d" + std::to_string(i) + "/f", "f");
  }
  // The directories in the order the walk lists them: the third is held up in whichever helper
  // enters it, and the walk ends at the visit of the second once that has begun.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(root))
    listed.push_back(e.path().string());
  const std::string slow = listed[2], stop_at = listed[1], held_up = dir / "held-up";
  Options o = helper_options();
  o.program = ZFA_TEST_SWAPPING_HELPER;
  o.confine = false;  // the stand-in swaps from a thread of its own, which no helper starts
  o.before_exec = [&] {
    setenv("ZFA_SWAP_AT", ("before REQ_OPEN 1 " + slow).c_str(), 1);
    setenv("ZFA_SWAP_DO", ("write " + held_up + " now\nsleep 30000").c_str(), 1);
  };
  Helper h = start_helper(o);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const size_t fds = count_in("/proc/self/fd"), threads = count_in("/proc/self/task");
  const size_t children = children_now();
  std::set<std::string> tasks;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    tasks.insert(task.path().filename());
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the visitor throws" : "the visitor stops");
    size_t most_children = 0, most_threads = 0;
    bool all_blocked = true;
    const auto started = std::chrono::steady_clock::now();
    auto walk = [&] {
      WalkOptions w;
      w.helpers = 4;
      h.walk(
          root,
          [&](const WalkEntry& e) {
            if (e.path != stop_at) return WalkAction::go_on;
            for (int i = 0; i < 1000 && !fs::exists(held_up); ++i)
              std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(fs::exists(held_up));
            most_children = children_now();
            most_threads = count_in("/proc/self/task");
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
              if (tasks.count(task.path().filename())) continue;  // not the walk's
              std::ifstream status(task.path() / "status");
              for (std::string line; std::getline(status, line);) {
                if (!line.starts_with("SigBlk:")) continue;
                const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
                for (int s : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGUSR1, SIGALRM})
                  if ((mask & (uint64_t{1} << (s - 1))) == 0) all_blocked = false;
              }
            }
            if (throws) throw std::runtime_error("enough");
            return WalkAction::stop;
          },
          w);
    };
    fs::remove(held_up);
    if (throws) {
      EXPECT_THROW(walk(), std::runtime_error);
    } else {
      walk();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(most_children, children + 5) << "the walk's helpers, one held up in " << slow;
    EXPECT_EQ(most_threads, threads + 4);
    EXPECT_TRUE(all_blocked);
    EXPECT_EQ(children_now(), children);
    EXPECT_EQ(count_in("/proc/self/task"), threads);
    EXPECT_EQ(count_in("/proc/self/fd"), fds);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int s = 1; s < SIGRTMIN; ++s)
      EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << s;
  }
  EXPECT_TRUE(h.stat(root).ok());  // the caller's helper goes on
}

// Levels whose paths are longer than the platform takes are left to the walk's own helper,
// which answers for them as it does alone.
TEST(WalkAhead, ATreeDeeperThanTheLongestPathGivesTheSameVisits) {
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root + "/side/x");
  const std::string name(200, 'n');
  int at = ::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int level = 0; level < 30; ++level) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    ::close(
        ::openat(at, ("f" + std::to_string(level)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    int next = ::openat(at, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(at);
    at = next;
    ASSERT_GE(at, 0);
  }
  ::close(at);
  Helper h = start_helper();
  WalkOptions o;
  o.after_directories = true;
  const Walked one = walk_with(h, root, o, 1);
  const Walked four = walk_with(h, root, o, 4);
  EXPECT_EQ(four.visits, one.visits);
  const bool too_long = std::any_of(one.visits.begin(), one.visits.end(), [](const std::string& v) {
    return v.find(" -1/" + std::to_string(ENAMETOOLONG) + " ") != v.npos;
  });
  EXPECT_TRUE(too_long);
}

// The directories that a run of zfa opened (REQ_OPEN, in its audit log), below `root`.
std::vector<std::string> opened_below(const std::string& log, const std::string& root) {
  std::vector<std::string> out;
  std::istringstream in(read_file(log));
  const std::string key = "\"command\":\"REQ_OPEN\",\"paths\":[\"";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(key);
    if (at == line.npos) continue;
    const std::string path =
        line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
    if (path.starts_with(root + "/")) out.push_back(path.substr(root.size() + 1));
  }
  return out;
}

// zfa find, du and ls -R, with the helpers that one per processor gives them, print what they
// print on one processor (one helper), and open no directory that they do not enter: none at
// -maxdepth, none with -prune in the expression, no hidden one that ls -R does not show.
TEST(WalkAhead, ZfaReadsAheadOnlyWhatItEnters) {
  TempDir dir;
  const std::string root = dir / "root";
  make_random_tree(root, 5, 120, 200);
  for (const char* d : {"p/below", "d1/p/below"})
    fs::create_directories(root + "/" + d);
  // Hidden ones all over the tree, so that some are taken ahead long before their visit.
  for (int i = 0; i < 120; i += 6)
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory() && e.path().filename() == "d" + std::to_string(i))
        fs::create_directories(e.path() / ".hidden/below");
  const std::string log = dir / "audit.log";
  const auto one_processor = [] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  };
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const std::string&)> may_open;  // a path below the root
  };
  const std::vector<Case> cases = {
      {{"find", root, "-maxdepth", "2"},
       [](const std::string& p) { return std::count(p.begin(), p.end(), '/') == 0; }},
      {{"find", root, "-name", "p", "-prune", "-o", "-print"},
       [](const std::string& p) { return p != "p" && !p.ends_with("/p"); }},
      {{"du", "-a", root}, [](const std::string&) { return true; }},
      {{"ls", "-R", root},
       [](const std::string& p) { return p.find(".hidden") == std::string::npos; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    ZfaRun alone = run_zfa(c.args, "", one_processor);
    fs::remove(log);
    std::vector<std::string> words{"--audit", log};
    words.insert(words.end(), c.args.begin(), c.args.end());
    ZfaRun ahead = run_zfa(words);
    EXPECT_EQ(ahead.status, alone.status);
    EXPECT_EQ(ahead.out, alone.out);
    EXPECT_EQ(ahead.err, alone.err);
    const std::vector<std::string> opened = opened_below(log, root);
    EXPECT_FALSE(opened.empty());
    for (const std::string& p : opened)
      EXPECT_TRUE(c.may_open(p)) << p;
  }
}

}  // namespace
}  // namespace zfa::test
