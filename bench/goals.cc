// SPDX-License-Identifier: MIT
// The tree commands against their coreutils namesakes on a tree of 42,000 entries (2,000
// folders four to a parent, 20 small files each), each pair by turns on one processor and on
// four: the processes get that many processors and the scheduler places them among those. Beside
// each ratio, the spread of the pairs and the floor that the wire sets: the requests the command
// sends per entry (counted from its audit) times what one pipelined status query costs there.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench.h"
#include "zfa/client.h"

namespace bench {
namespace {

constexpr int kFolders = 2000, kFilesPerFolder = 20;
constexpr double kEntries = kFolders * (kFilesPerFolder + 1);

void make_goal_tree(const std::string& root) {
  std::vector<std::string> paths = {root};
  mkdir(root.c_str(), 0755);
  for (int d = 1; d < kFolders; ++d) {
    paths.push_back(paths[static_cast<size_t>((d - 1) / 4)] + "/d" + std::to_string(d));
    mkdir(paths.back().c_str(), 0755);
  }
  const std::string data(200, 'x');
  for (const std::string& p : paths) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream(p + "/f" + std::to_string(f))
          << data.substr(0, static_cast<size_t>(f * 37 % 200));
    }
  }
}

// The `n` highest-numbered processors of those this program was given when it started (before
// the placement pinned it).
cpu_set_t processors(int n) {
  cpu_set_t out;
  CPU_ZERO(&out);
  const cpu_set_t& allowed = startup_processors();
  for (int i = CPU_SETSIZE - 1, got = 0; i >= 0 && got < n; --i) {
    if (CPU_ISSET(i, &allowed)) {
      CPU_SET(i, &out);
      ++got;
    }
  }
  return out;
}

// fork + exec on those processors, output to /dev/null; seconds from fork to exit.
double timed(const std::vector<std::string>& argv, const cpu_set_t& cpus) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    sched_setaffinity(0, sizeof cpus, &cpus);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  const double s = seconds_since(t0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) > 1) throw std::runtime_error(argv[0] + " failed");
  return s;
}

// Microseconds of one pipelined status query on those processors (stat_many of the tree's
// first folder's files, the helper placed as the parent is).
double query_cost_us(const Config& c, const std::string& root, const cpu_set_t& cpus) {
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof cpus, &cpus);
  zfa::Options o;
  o.program = c.helper;
  o.batch_scheduling = true;
  zfa::Helper h = zfa::Helper::start(o);
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i)
    paths.push_back(root + "/f" + std::to_string(i % kFilesPerFolder));
  const double us = median_of(5, [&] {
    const auto t0 = Clock::now();
    h.stat_many(paths, false);
    return seconds_since(t0) * 1e6 / static_cast<double>(paths.size());
  });
  sched_setaffinity(0, sizeof before, &before);
  return us;
}

// Requests that a zfa command sends per entry of the tree, from its audit.
double requests_per_entry(const std::vector<std::string>& argv, const std::string& log,
                          const std::function<void()>& before) {
  before();
  std::vector<std::string> audited = argv;
  audited.insert(audited.begin() + 1, "--audit=" + log);
  unlink(log.c_str());
  timed(audited, processors(1));
  std::ifstream in(log);
  double lines = 0;
  for (std::string line; std::getline(in, line);)
    ++lines;
  unlink(log.c_str());
  return lines / kEntries;
}

struct Row {
  std::string name;
  std::vector<std::string> zfa, reference;
  std::function<void()> before;     // before each run, outside its time
  std::pair<double, double> goals;  // one processor, four
};

}  // namespace

void goals(const Config& c, Figures& out) {
  const std::string root = c.dir + "/goal-tree", copy = c.dir + "/goal-copy";
  const std::string doomed = c.dir + "/goal-doomed", log = c.dir + "/goal-audit.log";
  remove_all(root);
  make_goal_tree(root);
  const auto z = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {c.zfa, "--helper", c.helper});
    return args;
  };
  bool wide = false;
  std::string mode = "0755";
  const auto nothing = [] {};
  const auto no_copy = [&] { remove_all(copy); };
  const auto fresh_doomed = [&] {
    remove_all(doomed);
    timed({"cp", "-r", root, doomed}, processors(4));
  };
  const auto flip = [&] { mode = (wide = !wide) ? "0750" : "0755"; };
  std::vector<Row> rows = {
      {"find DIR -name x",
       z({"find", root, "-name", "x"}),
       {"find", root, "-name", "x"},
       nothing,
       {0.2, 0.6}},
      {"du -s DIR", z({"du", "-s", root}), {"du", "-s", root}, nothing, {0.17, 0.8}},
      {"ls -lR DIR", z({"ls", "-lR", root}), {"ls", "-lR", root}, nothing, {0.8, 1.5}},
      {"chmod -R MODE DIR (root)",
       z({"chmod", "-R", "0755", root}),
       {"chmod", "-R", "0755", root},
       flip,
       {0.12, 0.3}},
      {"cp -r DIR (root)",
       z({"cp", "-r", root, copy}),
       {"cp", "-r", root, copy},
       no_copy,
       {0.4, 0.5}},
      {"rm -r DIR", z({"rm", "-r", doomed}), {"rm", "-r", doomed}, fresh_doomed, {1.0, 1.0}},
  };
  // As root, chmod -R once more as the user nobody, on a copy of the tree that it owns, against
  // chmod run by setpriv as that user.
  const std::string theirs = c.dir + "/goal-user-tree";
  const bool as_user = geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
  if (as_user) {
    remove_all(theirs);
    timed({"cp", "-r", root, theirs}, processors(4));
    timed({"chown", "-R", "65534:65534", theirs}, processors(4));
    chmod(c.dir.c_str(), 0711);  // for nobody to reach the tree
    rows.push_back({"chmod -R MODE DIR (as a user)",
                    z({"--as", "65534:65534", "chmod", "-R", "0755", theirs}),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "chmod", "-R",
                     "0755", theirs},
                    flip,
                    {0.12, 0.3}});
  }
  const int reps = std::max(c.reps, 3);
  for (int n : {1, 4}) {
    const cpu_set_t cpus = processors(n);
    if (CPU_COUNT(&cpus) < n) continue;
    const double cost = query_cost_us(c, root, cpus);
    for (Row& row : rows) {
      std::vector<double> mine, theirs, pairs;
      for (int i = 0; i < reps; ++i) {
        for (int k = 0; k < 2; ++k) {
          const bool zfa_turn = (k + i) % 2 == 0;
          row.before();
          std::vector<std::string> argv = zfa_turn ? row.zfa : row.reference;
          if (row.name.starts_with("chmod")) argv[argv.size() - 2] = mode;
          (zfa_turn ? mine : theirs).push_back(timed(argv, cpus));
        }
        pairs.push_back(theirs.back() / mine.back());
      }
      std::sort(pairs.begin(), pairs.end());
      const double per_entry = requests_per_entry(row.zfa, log, row.before);
      const double floor_s = per_entry * kEntries * cost * 1e-6;
      char spread[160];
      std::snprintf(spread, sizeof spread, "%s, by turns (pairs %.2f-%.2f)",
                    row.reference[0].c_str(), pairs.front(), pairs.back());
      Figure f;
      f.group = "goals";
      f.name =
          "zfa " + row.name + ", " + std::to_string(n) + (n == 1 ? " processor" : " processors");
      f.unit = "entries/s";
      f.value = kEntries / median(mine);
      f.placement = std::to_string(n) + " cpus";
      f.against.push_back(
          {spread, kEntries / median(theirs), n == 1 ? row.goals.first : row.goals.second});
      char floor[160];
      std::snprintf(floor, sizeof floor, "the wire's floor: %.1f req/entry x %.2f us", per_entry,
                    cost);
      f.against.push_back({floor, kEntries / floor_s, std::nullopt});
      out.push_back(f);
    }
  }
  remove_all(copy);
  remove_all(doomed);
  remove_all(root);
  if (as_user) {
    remove_all(theirs);
    chmod(c.dir.c_str(), 0700);
  }
}

}  // namespace bench
