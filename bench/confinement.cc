// SPDX-License-Identifier: MIT
// What confinement costs: the same calls through a confined helper and an unconfined one, by
// turns in each repetition (unconfined, confined, unconfined again), so that the two unconfined
// runs give the spread that a difference must stand out of.
#include <fcntl.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "bench.h"
#include "zfa/client.h"

namespace bench {

namespace {

zfa::Helper start(const Config& c, bool confine) {
  zfa::Options o;
  o.program = c.helper;
  o.before_exec = server_pinning(c);
  o.confine = confine;
  return zfa::Helper::start(o);
}

// One case: per repetition the three runs of `run` (calls or bytes per second), then the medians.
template <class Run>
void by_turns(const Config& c, const std::string& name, const std::string& unit, Run run,
              Figures& out) {
  std::vector<double> plain, confined, again;
  for (int i = 0; i < c.reps; ++i) {
    plain.push_back(run(false));
    confined.push_back(run(true));
    again.push_back(run(false));
  }
  Figure f;
  f.group = "confinement";
  f.name = name + ", confined";
  f.unit = unit;
  f.value = median(confined);
  f.placement = placement_name(c.placement);
  f.against.push_back({name + ", unconfined", median(plain), std::nullopt});
  f.against.push_back({name + ", unconfined again (the spread)", median(again), std::nullopt});
  out.push_back(f);
}

}  // namespace

void confinement(const Config& c, Figures& out) {
  const std::string target = c.dir + "/confine-stat";
  make_file(target, 1);
  const int n = c.round_trips;
  by_turns(
      c, "echo, lock-step", "req/s",
      [&](bool confine) {
        zfa::Helper h = start(c, confine);
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
          h.echo();
        return n / seconds_since(t0);
      },
      out);
  by_turns(
      c, "stat, lock-step", "req/s",
      [&](bool confine) {
        zfa::Helper h = start(c, confine);
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
          if (!h.stat(target).ok()) throw std::runtime_error("stat failed");
        return n / seconds_since(t0);
      },
      out);
  const std::string dir = c.dir + "/confine-listing";
  remove_all(dir);
  make_flat_dir(dir, c.list_entries);
  by_turns(
      c, "listing, list_directory (pipelined)", "entries/s",
      [&](bool confine) {
        zfa::Helper h = start(c, confine);
        const auto t0 = Clock::now();
        const zfa::ListReply listed = h.list_directory(dir);
        if (!listed.ok()) throw std::runtime_error("listing failed");
        return listed.names.size() / seconds_since(t0);
      },
      out);
  remove_all(dir);
  const std::string file = c.dir + "/confine-read";
  make_file(file, c.file_size);
  by_turns(
      c, "read_file", "MiB/s",
      [&](bool confine) {
        zfa::Helper h = start(c, confine);
        if (!h.open(file, O_RDONLY).ok()) throw std::runtime_error("open failed");
        const auto t0 = Clock::now();
        const zfa::DataReply r = h.read_file();
        if (!r.ok()) throw std::runtime_error("read_file failed");
        return r.data.size() / 1048576.0 / seconds_since(t0);
      },
      out);
  drop_file(file);
  drop_file(target);
}

}  // namespace bench
