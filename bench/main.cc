// SPDX-License-Identifier: MIT
// zfa-bench: options, the runs per placement, the report.
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench.h"

namespace {

using namespace bench;

// Goes to standard output with status 0 for --help, and to standard error with status 2 for an
// unknown option or a stray operand. The defaults quoted here are typed by hand: they repeat the
// initial values in Config and in main, so a change there needs the same change here.
const char* const kUsage = R"(usage: zfa-bench [options]
Measures zel-file-access through the client library against the limits of this machine and,
when installed, against sftp-server. Each figure is the median of several repetitions.

  --placement same|split|free|all  parent and server on one processor, on two, or left to the
                                   scheduler (default: same); all runs the three in turn
  --cpus A,B             the parent's processor and the server's under split (default: the two
                         highest-numbered processors this process may use)
  --only GROUPS          comma-separated subset of: round-trips, transfers, copy, trees,
                         listing, confinement, startup, memory, batch, walks; and goals
                         (only when named: the tree commands on 42,000 entries, on one
                         processor and on four)
  --quick                small sizes and 3 repetitions, for a look in seconds
  --reps N               repetitions per figure (default 5)
  --round-trips N        requests per lock-step repetition (default 20000)
  --file-mib N           size of the transfer and copy file (default 1024)
  --tree-files N, --tree-dirs N   the removal tree (default 20000 files in 200 directories)
  --depth N              levels of the mkdir-with-parents path (default 30)
  --list-entries N       entries of the listed directory (default 10000)
  --in-flight N          requests in flight for the pipelined peer figures (default 64)
  --dir PATH             where scratch files go (default /dev/shm, else /tmp)
  --helper PATH          the helper program (default: zel-file-access beside zfa-bench)
  --zfa PATH             the command-line tool, for the batch group (default: zfa beside
                         zfa-bench)
  --sftp-server PATH     the peer (default /usr/lib/openssh/sftp-server); "none" skips it
  --wide                 the table with one column per field (about 180 characters wide)
                         instead of the one that fits in 100
  --json                 print JSON instead of the table
  --help
)";

// The names that parse_groups accepts. Each one is also spelled out in run(), so a name added only
// here would pass the option check and then measure nothing.
const char* const kGroups[] = {"round-trips", "transfers",   "copy",    "trees",
                               "listing",     "confinement", "startup", "memory",
                               "batch",       "walks",       "goals"};

// Follows the /proc/self/exe link to the running program and puts `name` in the same directory:
// for /opt/b/zfa-bench and "zfa" it gives /opt/b/zfa. If the link cannot be read, the bare name
// comes back without a directory.
std::string beside_me(const std::string& name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path() / name).string();
}

// The two highest-numbered processors that this process may run on.
void default_cpus(Config& c) {
  // Counts down from the top, so the first hit becomes the parent's processor and the second the
  // server's: with 0-7 allowed, the parent gets 7 and the server 6. It reads the current affinity,
  // so it has to run before pin_parent narrows that to one processor.
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
    if (!CPU_ISSET(i, &set)) continue;
    if (c.parent_cpu < 0) {
      c.parent_cpu = i;
    } else {
      c.server_cpu = i;
      break;
    }
  }
  // With a single processor allowed, both sides share it, and split then pins the same way as
  // same.
  if (c.server_cpu < 0) c.server_cpu = c.parent_cpu;
}

// Replaces the whole list, so the last --placement on the command line wins; an unknown word
// leaves the list as it was. The order given for "all" is the order in which main runs and reports
// the placements.
bool parse_placement(const std::string& s, std::vector<Placement>& out) {
  if (s == "same")
    out = {Placement::same};
  else if (s == "split")
    out = {Placement::split};
  else if (s == "free")
    out = {Placement::free};
  else if (s == "all")
    out = {Placement::same, Placement::split, Placement::free};
  else
    return false;
  return true;
}

// Adds to `out`, so several --only options combine. An unknown name ends the parse with false,
// with the names before it already inserted; main exits in that case. An empty piece, as in
// "copy,,trees", counts as unknown, while an empty argument adds nothing and so leaves all the
// default groups selected.
bool parse_groups(const std::string& s, std::set<std::string>& out) {
  std::istringstream in(s);
  for (std::string g; std::getline(in, g, ',');) {
    bool known = false;
    for (const char* k : kGroups)
      known = known || g == k;
    if (!known) return false;
    out.insert(g);
  }
  return true;
}

// Pins the parent before any group starts, so that the groups begin under the placement in `c`.
// They run in the order written here, whatever order --only gave, and append their figures to one
// list.
Figures run(const Config& c) {
  pin_parent(c);
  Figures figures;
  if (c.wants("round-trips")) round_trips(c, figures);
  if (c.wants("transfers")) transfers(c, figures);
  if (c.wants("copy")) copies(c, figures);
  if (c.wants("trees")) trees(c, figures);
  if (c.wants("listing")) listings(c, figures);
  if (c.wants("confinement")) confinement(c, figures);
  if (c.wants("startup")) startup(c, figures);
  if (c.wants("memory")) memory(c, figures);
  if (c.wants("batch")) batches(c, figures);
  if (c.wants("walks")) walks(c, figures);
  // Asks the set directly because wants() is true for every group when the set is empty, which
  // would put this long group into a default run.
  if (c.only.count("goals") != 0) goals(c, figures);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  c.helper = beside_me("zel-file-access");
  c.zfa = beside_me("zfa");
  std::vector<Placement> placements = {Placement::same};
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // getopt_long hands these values back as its result. Starting at 1000 keeps them clear of
  // character codes, among them the '?' that it returns for an unknown option.
  enum {
    kPlacement = 1000,
    kCpus,
    kOnly,
    kQuick,
    kReps,
    kRoundTrips,
    kFileMib,
    kTreeFiles,
    kTreeDirs,
    kDepth,
    kListEntries,
    kInFlight,
    kDir,
    kHelper,
    kZfa,
    kSftp,
    kJson,
    kWide,
    kHelp
  };
  const option longs[] = {{"placement", required_argument, nullptr, kPlacement},
                          {"cpus", required_argument, nullptr, kCpus},
                          {"only", required_argument, nullptr, kOnly},
                          {"quick", no_argument, nullptr, kQuick},
                          {"reps", required_argument, nullptr, kReps},
                          {"round-trips", required_argument, nullptr, kRoundTrips},
                          {"file-mib", required_argument, nullptr, kFileMib},
                          {"tree-files", required_argument, nullptr, kTreeFiles},
                          {"tree-dirs", required_argument, nullptr, kTreeDirs},
                          {"depth", required_argument, nullptr, kDepth},
                          {"list-entries", required_argument, nullptr, kListEntries},
                          {"in-flight", required_argument, nullptr, kInFlight},
                          {"dir", required_argument, nullptr, kDir},
                          {"helper", required_argument, nullptr, kHelper},
                          {"zfa", required_argument, nullptr, kZfa},
                          {"sftp-server", required_argument, nullptr, kSftp},
                          {"json", no_argument, nullptr, kJson},
                          {"wide", no_argument, nullptr, kWide},
                          {"help", no_argument, nullptr, kHelp},
                          {nullptr, 0, nullptr, 0}};
  // strtol gives 0 for text that does not start with a number, so such text is refused together
  // with zero and negative values. Exiting here leaves nothing behind, as the scratch directory is
  // not made until the options are done.
  auto positive = [](const char* s) {
    long v = std::strtol(s, nullptr, 10);
    if (v <= 0) {
      std::fprintf(stderr, "zfa-bench: '%s' is not a positive number\n", s);
      std::exit(2);
    }
    return static_cast<int>(v);
  };
  for (int opt; (opt = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    switch (opt) {
      case kPlacement:
        if (!parse_placement(optarg, placements)) {
          std::fprintf(stderr, "zfa-bench: unknown placement '%s'\n", optarg);
          return 2;
        }
        break;
      case kCpus:
        // Both numbers must be present. A parent processor set here also keeps default_cpus from
        // being called below.
        if (std::sscanf(optarg, "%d,%d", &c.parent_cpu, &c.server_cpu) != 2) {
          std::fprintf(stderr, "zfa-bench: --cpus wants A,B\n");
          return 2;
        }
        break;
      case kOnly:
        if (!parse_groups(optarg, c.only)) {
          std::fprintf(stderr, "zfa-bench: unknown group in '%s'\n", optarg);
          return 2;
        }
        break;
      // Takes effect at its place on the command line: "--quick --reps 9" runs 9 repetitions, but
      // "--reps 9 --quick" runs 3. Sizes not set here, such as depth and in_flight, keep their
      // values.
      case kQuick:
        c.reps = 3;
        c.round_trips = 2000;
        c.file_size = uint64_t{64} << 20;
        c.tree_files = 2000;
        c.tree_dirs = 20;
        c.list_entries = 1000;
        c.batch_files = 100;
        c.walk_dirs = 86;
        c.walk_files = 875;
        c.ls_entries = 5000;
        break;
      case kReps:
        c.reps = positive(optarg);
        break;
      case kRoundTrips:
        c.round_trips = positive(optarg);
        break;
      case kFileMib:
        // Widened before the shift, since 4096 MiB is already 2^32 bytes and would not fit in an
        // int.
        c.file_size = static_cast<uint64_t>(positive(optarg)) << 20;
        break;
      case kTreeFiles:
        c.tree_files = positive(optarg);
        break;
      case kTreeDirs:
        c.tree_dirs = positive(optarg);
        break;
      case kDepth:
        c.depth = positive(optarg);
        break;
      case kListEntries:
        c.list_entries = positive(optarg);
        break;
      case kInFlight:
        c.in_flight = positive(optarg);
        break;
      case kDir:
        base = optarg;
        break;
      case kHelper:
        c.helper = optarg;
        break;
      case kZfa:
        c.zfa = optarg;
        break;
      case kSftp:
        // "none" gets no special treatment here: have_sftp() tests the path with access(), and a
        // name that is not an executable file counts as no peer.
        c.sftp_server = optarg;
        break;
      case kJson:
        c.json = true;
        break;
      case kWide:
        c.wide = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  // getopt_long moves operands behind the options, so anything left at optind is an argument that
  // this program does not take.
  if (optind != argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Done after the loop so that --cpus wins, and before the first run() so that the affinity is
  // still the one the program was given.
  if (c.parent_cpu < 0) default_cpus(c);
  // A server that ends early must not take the benchmark with it.
  signal(SIGPIPE, SIG_IGN);

  // mkdtemp writes the final name over the X's in place, so the string must be modifiable, and
  // c.dir is set only afterwards. The groups build their scratch paths under that directory.
  std::string pattern = base + "/zfa-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("zfa-bench: mkdtemp");
    return 1;
  }
  c.dir = pattern;
  std::vector<Run> runs;
  int status = 0;
  try {
    for (Placement p : placements) {
      c.placement = p;
      // Stores a copy of the Config beside its figures, because `c` is changed for the next
      // placement and each run must keep its own. If run() throws, nothing is added for that
      // placement, and the figures it had gathered are dropped.
      runs.push_back({c, run(c)});
      // The table appears as each placement finishes, whereas JSON waits until the end to form one
      // document.
      if (!c.json) print_table(c, runs.back().figures);
    }
  } catch (const std::exception& e) {
    // A failure ends the remaining placements too, but control goes on below, so that finished
    // runs are still reported and the scratch directory is removed.
    std::fprintf(stderr, "zfa-bench: %s\n", e.what());
    status = 1;
  }
  // Printed after a failure as well, then holding just the placements that completed; the exit
  // status tells the two cases apart.
  if (c.json) print_json(runs);
  if (!c.json && !runs.empty()) print_legend();
  remove_all(c.dir);
  return status;
}
