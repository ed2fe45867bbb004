// SPDX-License-Identifier: MIT
// zfa-bench: measures the helper through the client library against the limits of the machine
// (pipes, in-process calls, the coreutils) and against sftp-server, the closest file server on
// inherited descriptors.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bench {

enum class Placement {
  same,   // parent and server pinned to one processor
  split,  // pinned to two processors
  free,   // left to the scheduler
};

const char* placement_name(Placement p);

struct Config {
  std::string helper;  // zel-file-access
  std::string zfa;     // the command-line tool
  std::string sftp_server = "/usr/lib/openssh/sftp-server";
  std::string dir;  // scratch directory
  Placement placement = Placement::same;
  int parent_cpu = -1;
  int server_cpu = -1;
  int reps = 5;
  int round_trips = 20000;
  uint64_t file_size = uint64_t{1} << 30;
  uint32_t chunk = 10485760;  // one request's data
  int tree_dirs = 200;
  int tree_files = 20000;
  int depth = 30;
  int chain_levels = 3000;  // levels of the chain that the deep removal figure removes
  int list_entries = 10000;
  int in_flight = 64;
  int batch_files = 500;       // files stated by the batch figures
  int walk_dirs = 856;         // the walked tree, made like /usr/include: its directories
  int walk_files = 8746;       // and its files
  int ls_entries = 50000;      // the directory that ls -l lists
  std::set<std::string> only;  // groups to run; empty means all
  bool json = false;
  bool wide = false;  // the table with one column per field, about 180 characters wide

  bool wants(const std::string& group) const { return only.empty() || only.count(group) != 0; }
  bool have_sftp() const;
};

// One reference that a figure is compared with.
struct Comparison {
  std::string reference;
  double value = NAN;
  std::optional<double> goal;  // the ratio the figure should reach (or stay under, see Figure)
};

// One measured figure: the median over the repetitions.
struct Figure {
  std::string group;
  std::string name;
  std::string unit;
  double value = NAN;
  bool higher_is_better = true;
  std::optional<double> p50_us, p99_us;
  std::vector<Comparison> against;
  std::string placement;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0);
double median(std::vector<double> v);
double percentile(std::vector<double>& sorted, double p);

// Runs fn `reps` times and returns the median of what it returns.
double median_of(int reps, const std::function<double()>& fn);

// The processors this program was given, read before the placement pins it.
const cpu_set_t& startup_processors();
// Processor placement: the parent pins itself; a server child is pinned through this hook.
void pin_parent(const Config& c);
std::function<void()> server_pinning(const Config& c);
void pin_to(int cpu);  // 0 for the calling process; -1 leaves it free

// fork + exec of argv with the server's placement; returns seconds from fork to exit.
// With `output`, standard output goes to that file; with `errors`, standard error to that one.
double run_command(const Config& c, const std::vector<std::string>& argv,
                   const char* output = nullptr, const char* errors = nullptr);

// Files and trees used by several groups.
void make_file(const std::string& path, uint64_t size);
void make_tree(const std::string& root, int dirs, int files);
void make_chain(const std::string& root, int levels);
void make_flat_dir(const std::string& path, int entries);
void make_include_like_tree(const std::string& root, int dirs, int files);
void remove_all(const std::string& path);
void drop_file(const std::string& path);

// Peak resident set (VmHWM) of a process in KiB.
long peak_rss_kib(pid_t pid);

// The figures of each group.
using Figures = std::vector<Figure>;
void round_trips(const Config& c, Figures& out);
void transfers(const Config& c, Figures& out);
void copies(const Config& c, Figures& out);
void batches(const Config& c, Figures& out);
void walks(const Config& c, Figures& out);
// Only when named in --only: the tree commands on 42,000 entries, on one processor and four.
void goals(const Config& c, Figures& out);
void trees(const Config& c, Figures& out);
void listings(const Config& c, Figures& out);
void startup(const Config& c, Figures& out);
void memory(const Config& c, Figures& out);
// Echo, stat, listing and read through confined and unconfined helpers by turns.
void confinement(const Config& c, Figures& out);

void print_table(const Config& c, const Figures& figures);
void print_legend();  // how to read the table: which way each ratio runs, what "MISSED" means
struct Run {
  Config config;
  Figures figures;
};
void print_json(const std::vector<Run>& runs);

}  // namespace bench
