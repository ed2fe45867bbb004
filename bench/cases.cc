// SPDX-License-Identifier: MIT
// The measured groups: each runs the helper through the client library, its limit and, when
// installed, sftp-server on the same work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bench.h"
#include "limits.h"
#include "sftp.h"
#include "zfa/client.h"

namespace bench {

namespace {

// The timing functions below return bytes per second; the division by this constant comes only
// when a figure or a comparison is filled in.
constexpr double kMiB = 1048576.0;

// Each call starts a process of its own. Callers that time single operations call this before they
// read the clock, so that only the start-up group counts the cost of starting; server_pinning
// carries the placement to the child.
zfa::Helper start_helper(const Config& c) {
  zfa::Options o;
  o.program = c.helper;
  o.before_exec = server_pinning(c);
  return zfa::Helper::start(o);
}

// Latencies of one kind of round trip across all repetitions, in microseconds.
struct Latencies {
  std::vector<double> us;
  // Sorts the samples in place, since percentile takes a sorted vector, so it is called once the
  // sampling is over. The samples of all repetitions lie in one pool: 5 repetitions of 20000 calls
  // give percentiles over 100000 latencies, while the figure's value is a median of five rates.
  void into(Figure& f) {
    std::sort(us.begin(), us.end());
    f.p50_us = percentile(us, 0.50);
    f.p99_us = percentile(us, 0.99);
  }
};

// Times `count` lock-step calls of fn; calls per second.
template <class Fn>
double lock_step(int count, Latencies& lat, Fn fn) {
  // One clock spans the whole loop and a second one each call. The rate therefore includes the
  // clock reads and the push_back, which the single latencies leave out. 20000 calls in 0.5 s give
  // 40000 per second.
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto r0 = Clock::now();
    fn();
    lat.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
  }
  return count / seconds_since(t0);
}

// A helper figure that may be missing when the command is not served by this build: the
// conversation breaks and the figure stays empty.
double guarded(const std::function<double()>& fn) {
  // Only a broken conversation becomes NAN. A failed check throws std::runtime_error, which passes
  // through here and ends the group, so a wrong result is not mistaken for a command that is not
  // served.
  try {
    return fn();
  } catch (const zfa::ChannelError&) {
    return NAN;
  }
}

// Percentiles and comparisons stay unset here; the caller adds them before it pushes the figure.
// For times and memory it passes false as the last argument, which turns the goals into upper
// bounds.
Figure figure(const Config& c, const std::string& group, const std::string& name,
              const std::string& unit, double value, bool higher_is_better = true) {
  Figure f;
  f.group = group;
  f.name = name;
  f.unit = unit;
  f.value = value;
  f.higher_is_better = higher_is_better;
  f.placement = placement_name(c.placement);
  return f;
}

// Every timed run starts with nothing dirty in the page cache, so that none pays for the
// write-back of what an earlier one left.
void settle() {
  // On Linux sync returns after the writes are done, so their cost falls before the caller starts
  // its clock. It covers every file system, not just the scratch directory's.
  sync();
}

std::string scratch(const Config& c, const std::string& name) {
  return c.dir + "/" + name;
}

// The source file of the transfer and copy groups, made once.
std::string source_file(const Config& c) {
  std::string path = scratch(c, "source");
  struct stat st;
  // An existing file is reused when its size matches, whatever it holds; a missing file or one of
  // another size is made anew. The settle that follows runs in both cases.
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != c.file_size)
    make_file(path, c.file_size);
  settle();
  return path;
}

// Turns a failed step into an exception. by_turns takes it as an empty figure; guarded lets it
// through.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// --- sftp-server -------------------------------------------------------------------------

std::unique_ptr<SftpClient> start_sftp(const Config& c) {
  // The handshake is finished when the client is returned, so the transfer and listing clocks that
  // start afterwards do not include it.
  auto s = std::make_unique<SftpClient>(c);
  s->handshake(true);
  return s;
}

// Keeps up to `depth` READ requests in flight and refills the window after each reply; a depth of
// 1 makes it lock-step. Replies are only counted and not matched to their offsets, because the
// data is dropped and just its length matters.
double sftp_read(const Config& c, const std::string& path, int depth) {
  auto s = start_sftp(c);
  auto t0 = Clock::now();
  std::string h = s->open(path, sftp::FXF_READ);
  uint32_t len = static_cast<uint32_t>(s->max_read());
  uint64_t next_offset = 0, got = 0;
  int outstanding = 0;
  bool eof = false;
  while (!eof || outstanding > 0) {
    // Offsets advance by the full request size, so the last request may reach past the end and
    // bring less data. A file of 100 bytes read in requests of 40 is asked for at 0, 40 and 80,
    // and the last reply holds 20.
    while (!eof && outstanding < depth && next_offset < c.file_size) {
      s->send_read(h, next_offset, len);
      next_offset += len;
      ++outstanding;
    }
    // With a file size of 0 nothing is sent, and next() would then wait for a reply to a request
    // that was never made.
    if (outstanding == 0) break;
    SftpPacket p = s->next();
    --outstanding;
    if (p.type == sftp::DATA) {
      got += p.str(0).size();
    } else {
      // The only status accepted in place of data is end of file. It stops further sending, but
      // the loop goes on until the replies still in flight have been taken.
      check(s->status_of(p) == sftp::FX_EOF, "sftp READ failed");
      eof = true;
    }
    // Once the last offset has been asked for, there is nothing left to send and the loop only
    // drains the window.
    if (next_offset >= c.file_size) eof = true;
  }
  s->close(h);
  double rate = static_cast<double>(got) / seconds_since(t0);
  // Short replies are not asked for again, so a gap in the data shows up here as a wrong total and
  // the rate is not reported.
  check(got == c.file_size, "sftp READ lost bytes");
  return rate;
}

// Writes the file with up to `depth` WRITE requests in flight. Both drop_file calls and the start
// of the server lie outside the timed span; open and close lie inside it.
double sftp_write(const Config& c, const std::string& path, int depth) {
  drop_file(path);
  settle();
  auto s = start_sftp(c);
  std::vector<char> data(s->max_write(), 'w');
  auto t0 = Clock::now();
  std::string h = s->open(path, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_TRUNC);
  uint64_t offset = 0;
  int outstanding = 0;
  while (offset < c.file_size || outstanding > 0) {
    while (outstanding < depth && offset < c.file_size) {
      // The last chunk is cut to what is left: a file of 100 bytes with a write limit of 40 goes
      // out as 40, 40 and 20.
      size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), c.file_size - offset));
      s->send_write(h, offset, data.data(), n);
      offset += n;
      ++outstanding;
    }
    // Each turn takes one reply and then refills the window. Replies need no matching to their
    // requests, since every one of them must be FX_OK.
    check(s->status_of(s->next()) == sftp::FX_OK, "sftp WRITE failed");
    --outstanding;
  }
  s->close(h);
  double rate = static_cast<double>(c.file_size) / seconds_since(t0);
  drop_file(path);
  return rate;
}

// Copy as the SFTP client must do it: every chunk read back from the server and written again.
double sftp_copy(const Config& c, const std::string& from, const std::string& to, int depth) {
  drop_file(to);
  settle();
  auto s = start_sftp(c);
  auto t0 = Clock::now();
  std::string in = s->open(from, sftp::FXF_READ);
  std::string out = s->open(to, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_TRUNC);
  // The smaller of the two limits, so that the data of one read always fits into one write.
  uint32_t len = static_cast<uint32_t>(std::min(s->max_read(), s->max_write()));
  // Holds the reads still unanswered. It gives the offset at which the data must be written, and
  // it tells the two kinds of reply apart, since both arrive through the same next().
  std::map<uint32_t, uint64_t> reads;  // id -> offset
  uint64_t next_offset = 0, copied = 0;
  int writes = 0;
  while (next_offset < c.file_size || !reads.empty() || writes > 0) {
    // Reads and writes share one window. With a depth of 64 and 10 writes pending, at most 54
    // reads may be outstanding. A read's reply frees the place that its write then takes, so the
    // sum does not pass the depth.
    while (next_offset < c.file_size && static_cast<int>(reads.size()) + writes < depth) {
      reads[s->send_read(in, next_offset, len)] = next_offset;
      next_offset += len;
    }
    SftpPacket p = s->next();
    auto r = reads.find(p.id);
    // Every read's id is in the map until its reply comes, so a reply with an id not found there
    // answers a write.
    if (r == reads.end()) {
      check(s->status_of(p) == sftp::FX_OK, "sftp WRITE failed");
      --writes;
      continue;
    }
    uint64_t offset = r->second;
    reads.erase(r);
    // A read's reply without data leads to no write. If it stood for a real loss, the total
    // checked at the end would come out short.
    if (p.type != sftp::DATA) continue;  // end of file
    std::string_view data = p.str(0);
    copied += data.size();
    // The packet lies in the input buffer; sending may move it, so copy it out first.
    std::string chunk(data);
    // Writing at the read's own offset makes the order of the replies irrelevant.
    s->send_write(out, offset, chunk.data(), chunk.size());
    ++writes;
  }
  s->close(out);
  s->close(in);
  double rate = static_cast<double>(copied) / seconds_since(t0);
  check(copied == c.file_size, "sftp copy lost bytes");
  drop_file(to);
  return rate;
}

// Entries of one listing; `depth` READDIR requests in flight on the one handle.
double sftp_list(const Config& c, const std::string& dir, int depth, int* entries) {
  // Counts entries without keeping their names. The `entries` pointer may be null when the caller
  // wants only the rate.
  auto s = start_sftp(c);
  auto t0 = Clock::now();
  std::string h = s->opendir(dir);
  int n = 0, outstanding = 0;
  bool eof = false;
  while (!eof || outstanding > 0) {
    // The length of the directory is not known beforehand, so requests keep going out until the
    // first end-of-file status. Those already in flight then get a status of their own, and the
    // loop collects them before the handle is closed.
    while (!eof && outstanding < depth) {
      s->send_handle(sftp::READDIR, h);
      ++outstanding;
    }
    SftpPacket p = s->next();
    --outstanding;
    if (p.type == sftp::NAME) {
      // A NAME packet holds several entries and begins with their count, so one reply can add many
      // to the total.
      n += static_cast<int>(p.u32(0));
    } else {
      check(s->status_of(p) == sftp::FX_EOF, "sftp READDIR failed");
      eof = true;
    }
  }
  s->close(h);
  double rate = n / seconds_since(t0);
  if (entries != nullptr) *entries = n;
  return rate;
}

// --- the helper ----------------------------------------------------------------------------

// How a read figure reads the file through the client library.
enum class ReadWay {
  lock_step,  // one REQ_READ of a request's size after another, each reply's data dropped
  whole,      // read_file, the whole file kept in one string
  sink,       // read_file handing each piece to a sink that drops it
  paused,     // the same with tolerate_pauses on
};

// A chunk of 0 stands for the configured request size, and the chunk matters only for lock_step.
// The helper's start and the pause setting come before the clock; open and close are timed in
// every way of reading.
double helper_read(const Config& c, const std::string& path, ReadWay way, uint32_t chunk = 0) {
  if (chunk == 0) chunk = c.chunk;
  zfa::Helper h = start_helper(c);
  h.set_tolerate_pauses(way == ReadWay::paused);
  auto t0 = Clock::now();
  check(h.open(path, O_RDONLY).ok(), "open failed");
  uint64_t got = 0;
  if (way == ReadWay::whole) {
    zfa::DataReply r = h.read_file();
    check(r.ok(), "read_file failed");
    got = r.data.size();
  } else if (way != ReadWay::lock_step) {
    // Every way except whole and lock_step ends up here, so sink and paused run the same code and
    // differ only in the setting made above.
    check(h.read_file([&](std::string_view piece) { got += piece.size(); }).ok(),
          "read_file failed");
  } else {
    for (;;) {
      zfa::DataReply r = h.read(chunk);
      check(r.ok(), "read failed");
      // An empty reply marks the end of the file, which costs one more round trip. With full
      // replies, 1 GiB in requests of 10485760 bytes takes 103 reads with data and one without.
      if (r.data.empty()) break;
      got += r.data.size();
    }
  }
  check(h.close().ok(), "close failed");
  double rate = static_cast<double>(got) / seconds_since(t0);
  check(got == c.file_size, "helper read lost bytes");
  return rate;
}

// `zfa cat` of the file to /dev/null, the tool's process and its helper's start included.
double zfa_cat(const Config& c, const std::string& path) {
  // The rate is taken from the configured size, as the output goes to /dev/null and is not counted
  // here.
  return static_cast<double>(c.file_size) /
         run_command(c, {c.zfa, "--helper", c.helper, "cat", path}, "/dev/null");
}

// Lock-step REQ_WRITE of a request's size, or the client library's write_file.
double helper_write(const Config& c, const std::string& path, const std::string& data,
                    bool pipelined) {
  drop_file(path);
  settle();
  zfa::Helper h = start_helper(c);
  auto t0 = Clock::now();
  check(h.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).ok(), "open failed");
  if (pipelined) {
    check(h.write_file(data).complete(data), "write_file failed");
  } else {
    // The last request carries the rest: 1 GiB makes 102 requests of 10485760 bytes and one of
    // 4194304.
    for (uint64_t offset = 0; offset < c.file_size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(c.chunk, c.file_size - offset));
      zfa::Status s = h.write(std::string_view(data).substr(offset, n));
      // The next offset assumes that all n bytes were taken, so a short write counts as a failure
      // and is not continued.
      check(s.ok() && static_cast<size_t>(s.result) == n, "write failed");
      offset += n;
    }
  }
  check(h.close().ok(), "close failed");
  double rate = static_cast<double>(c.file_size) / seconds_since(t0);
  drop_file(path);
  return rate;
}

// Lock-step REQ_READDIR until the end, or the client library's list_directory.
double helper_list(const Config& c, const std::string& dir, bool pipelined) {
  zfa::Helper h = start_helper(c);
  auto t0 = Clock::now();
  size_t n = 0;
  if (pipelined) {
    zfa::ListReply r = h.list_directory(dir);
    check(r.ok(), "list_directory failed");
    n = r.names.size();
  } else {
    check(h.opendir(dir).ok(), "opendir failed");
    std::vector<std::string> names;
    // The condition fetches an entry and tests it before the body runs, so the reply that marks
    // the end adds no name. Names are kept here as list_directory keeps them, which makes the two
    // ways do comparable work.
    for (zfa::EntryReply e; !(e = h.readdir()).end();)
      names.push_back(std::move(e.name));
    n = names.size();
    check(h.closedir().ok(), "closedir failed");
  }
  return static_cast<double>(n) / seconds_since(t0);
}

}  // namespace

void round_trips(const Config& c, Figures& out) {
  std::string target = scratch(c, "stat-target");
  make_file(target, 1);
  const int n = c.round_trips;

  Latencies ping_lat;
  double ping = median_of(c.reps, [&] { return pipe_ping_pong(c, n, &ping_lat.us); });
  double local_stat = median_of(c.reps, [&] { return in_process_stat(target, n); });

  Latencies echo_lat, stat_lat, sftp_lat;
  // guarded lies outside the median and one helper serves all repetitions. A conversation that
  // breaks in any of them therefore empties the whole figure, and starting the helper is not part
  // of any rate.
  double echo = guarded([&] {
    zfa::Helper h = start_helper(c);
    return median_of(c.reps, [&] { return lock_step(n, echo_lat, [&] { h.echo(); }); });
  });
  double zstat = guarded([&] {
    zfa::Helper h = start_helper(c);
    return median_of(c.reps, [&] {
      return lock_step(n, stat_lat, [&] { check(h.stat(target).ok(), "stat failed"); });
    });
  });
  double sstat = NAN;
  if (c.have_sftp()) {
    auto s = start_sftp(c);
    sstat = median_of(c.reps, [&] {
      return lock_step(n, sftp_lat, [&] {
        // One request is sent and its reply taken before the next one, so the single session is
        // used in lock-step like the helper's.
        s->send_path(sftp::STAT, target);
        check(s->next().type == sftp::ATTRS, "sftp STAT failed");
      });
    });
  }

  Figure f = figure(c, "round trips", "echo, lock-step", "req/s", echo);
  echo_lat.into(f);
  // The last field is the goal for the ratio of the figure to the reference: with 100000
  // ping-pongs per second the echo should reach 85000.
  f.against.push_back({"pipe ping-pong, 16 bytes", ping, 0.85});
  out.push_back(f);
  f = figure(c, "round trips", "stat, lock-step", "req/s", zstat);
  stat_lat.into(f);
  f.against.push_back({"in-process stat", local_stat, std::nullopt});
  // What one request can cost at best: the pipe's round trip and the stat call itself.
  const double round_trip_and_stat = 1.0 / (1.0 / ping + 1.0 / local_stat);
  // The times of the two steps add up, not their rates. A round trip at 100000/s takes 10 us and a
  // stat at 1000000/s takes 1 us; together 11 us, or about 90909/s, of which the goal asks three
  // quarters.
  f.against.push_back({"pipe round trip plus in-process stat", round_trip_and_stat, 0.75});
  f.against.push_back({"sftp-server STAT, lock-step", sstat, 1.25});
  out.push_back(f);
  f = figure(c, "round trips", "pipe ping-pong, 16 bytes", "req/s", ping);
  ping_lat.into(f);
  out.push_back(f);
  if (c.have_sftp()) {
    f = figure(c, "round trips", "sftp-server STAT, lock-step", "req/s", sstat);
    sftp_lat.into(f);
    out.push_back(f);
  }
  drop_file(target);
}

void transfers(const Config& c, Figures& out) {
  std::string src = source_file(c);
  std::string dst = scratch(c, "written");
  // One buffer of the whole file's size, made before any timing and shared by all write runs, so
  // memory for it is held throughout the group.
  std::string data(c.file_size, 'w');

  // The flag gives the direction: true streams towards the parent, as the data of a read does, and
  // false towards the server, as the data of a write does. Each result is the limit only for
  // figures of its own direction.
  double read_limit = pipe_stream(c, c.file_size, true);
  double write_limit = pipe_stream(c, c.file_size, false);
  auto helper_median = [&](const std::function<double()>& fn) {
    return guarded([&] { return median_of(c.reps, fn); });
  };
  double r1 = helper_median([&] { return helper_read(c, src, ReadWay::lock_step); });
  double rn = helper_median([&] { return helper_read(c, src, ReadWay::whole); });
  double rs = helper_median([&] { return helper_read(c, src, ReadWay::sink); });
  double rp = helper_median([&] { return helper_read(c, src, ReadWay::paused); });
  // The same reads in requests that fit the processor's cache, to tell the cost of 10 MiB
  // working sets from that of the protocol.
  double r1m = helper_median([&] { return helper_read(c, src, ReadWay::lock_step, 1 << 20); });
  double cat = median_of(c.reps, [&] { return zfa_cat(c, src); });
  double w1 = helper_median([&] { return helper_write(c, dst, data, false); });
  double wn = helper_median([&] { return helper_write(c, dst, data, true); });
  // Without sftp-server these stay NAN. The comparisons against it are still pushed, with an empty
  // reference.
  double sr1 = NAN, srn = NAN, sw1 = NAN, swn = NAN;
  if (c.have_sftp()) {
    sr1 = median_of(c.reps, [&] { return sftp_read(c, src, 1); });
    srn = median_of(c.reps, [&] { return sftp_read(c, src, c.in_flight); });
    sw1 = median_of(c.reps, [&] { return sftp_write(c, dst, 1); });
    swn = median_of(c.reps, [&] { return sftp_write(c, dst, c.in_flight); });
  }
  std::string deep = std::to_string(c.in_flight) + " in flight";
  // Without `goals` both references are only shown. With them the figure should reach 0.8 of the
  // pipe limit and the full rate of sftp-server: a limit of 5000 MiB/s asks for 4000.
  auto add = [&](const std::string& name, double v, double limit, double peer, bool goals) {
    Figure f = figure(c, "transfers", name, "MiB/s", v / kMiB);
    f.against.push_back({"pipe limit", limit / kMiB, goals ? std::optional(0.8) : std::nullopt});
    f.against.push_back(
        {"sftp-server, " + deep, peer / kMiB, goals ? std::optional(1.0) : std::nullopt});
    out.push_back(f);
  };
  add("read, 10 MiB requests, lock-step", r1, read_limit, srn, true);
  // The library's pipelined reads: ahead of the peer's deepest pipeline by a tenth.
  auto add_read = [&](const std::string& name, double v, std::optional<double> goal) {
    Figure f = figure(c, "transfers", name, "MiB/s", v / kMiB);
    f.against.push_back({"pipe limit", read_limit / kMiB, std::nullopt});
    f.against.push_back({"sftp-server, " + deep, srn / kMiB, goal});
    out.push_back(f);
  };
  add_read("read, read_file (pipelined, whole file kept)", rn, 1.1);
  add_read("read, read_file into a sink (pipelined)", rs, 1.1);
  add_read("read, read_file into a sink, tolerate_pauses", rp, std::nullopt);
  add("read, 1 MiB requests, lock-step", r1m, read_limit, srn, false);
  {
    Figure f = figure(c, "transfers", "zfa cat to /dev/null (the process)", "MiB/s", cat / kMiB);
    f.against.push_back({"pipe limit", read_limit / kMiB, 0.75});
    out.push_back(f);
  }
  add("write, 10 MiB requests, lock-step", w1, write_limit, swn, true);
  add("write, write_file (pipelined)", wn, write_limit, swn, false);
  out.push_back(
      figure(c, "transfers", "pipe limit, towards the parent", "MiB/s", read_limit / kMiB));
  out.push_back(
      figure(c, "transfers", "pipe limit, towards the server", "MiB/s", write_limit / kMiB));
  // The peer's own figures are listed last and have no comparisons. The lock-step rates sr1 and
  // sw1 appear only here, since the helper's figures are compared with the deep pipeline.
  if (c.have_sftp()) {
    out.push_back(figure(c, "transfers", "sftp-server read, lock-step", "MiB/s", sr1 / kMiB));
    out.push_back(figure(c, "transfers", "sftp-server read, " + deep, "MiB/s", srn / kMiB));
    out.push_back(figure(c, "transfers", "sftp-server write, lock-step", "MiB/s", sw1 / kMiB));
    out.push_back(figure(c, "transfers", "sftp-server write, " + deep, "MiB/s", swn / kMiB));
  }
}

// A directory on another file system than the scratch directory, when the machine has one, for
// the copy across file systems (where the kernel's copy within one file system is refused).
std::optional<std::string> other_file_system(const Config& c) {
  struct stat here;
  if (::stat(c.dir.c_str(), &here) != 0) return std::nullopt;
  for (const char* candidate : {"/var/tmp", "/tmp", "/dev/shm"}) {
    struct stat st;
    // Two paths lie on different file systems when their device numbers differ. A candidate that
    // is missing, shares the device or cannot be written to is passed over.
    if (::stat(candidate, &st) != 0 || st.st_dev == here.st_dev || access(candidate, W_OK) != 0)
      continue;
    std::string dir = std::string(candidate) + "/zfa-bench-XXXXXX";
    // mkdtemp replaces the six X in the string's own buffer, so `dir` holds the real name
    // afterwards. If it fails, the next candidate is tried.
    if (mkdtemp(dir.data()) != nullptr) return dir;
  }
  return std::nullopt;
}

// The helper's copy and cp, run by turns in each repetition (the one that goes first alternates)
// so that both meet the same state of a shared machine; each figure is the median of its runs.
// At least 5 repetitions, whatever --reps says, since the two differ by less than the spread of
// a few runs.
void copy_beside_cp(const Config& c, const std::string& src, const std::string& dst,
                    const std::string& name, Figures& out) {
  // Removing the old target and flushing come before the clock, and the final removal comes after
  // it. The rate uses the file's full length, so for a sparse file the holes count as copied
  // bytes.
  auto timed = [&](const std::function<void()>& fn) {
    drop_file(dst);
    settle();
    auto t0 = Clock::now();
    fn();
    double rate = static_cast<double>(c.file_size) / seconds_since(t0);
    drop_file(dst);
    return rate;
  };
  const int reps = std::max(c.reps, 5);
  std::vector<double> zcopy, cp;
  try {
    // The helper is started once, before any timing, while every cp run includes the start of its
    // process.
    zfa::Helper h = start_helper(c);
    auto helper_run = [&] {
      zcopy.push_back(timed([&] { check(h.copy(src, dst, 0644).ok(), "copy failed"); }));
    };
    auto cp_run = [&] {
      // With --reflink=never cp has to copy the data; otherwise it could share the source's blocks
      // on file systems that support it and finish almost at once.
      cp.push_back(timed([&] { run_command(c, {"cp", "--reflink=never", src, dst}); }));
    };
    for (int i = 0; i < reps; ++i) {
      // The helper goes first in repetitions 0, 2 and 4, cp in 1 and 3.
      if (i % 2 == 0) {
        helper_run();
        cp_run();
      } else {
        cp_run();
        helper_run();
      }
    }
  } catch (const zfa::ChannelError&) {
    zcopy.clear();  // not served by this build: the figure stays empty
  }
  Figure f = figure(c, "copy", name, "MiB/s", median(zcopy) / kMiB);
  f.against.push_back({"cp --reflink=never, by turns", median(cp) / kMiB, 1.0});
  out.push_back(f);
}

// A file of the source's length with 1 MiB of data in its middle and holes around it.
std::string sparse_file(const Config& c) {
  std::string path = scratch(c, "sparse");
  drop_file(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  const std::string data(1 << 20, 'x');
  // The write ends at half the size plus 1 MiB, and ftruncate then extends the file to its full
  // length with a hole. For 1 GiB the data lies from 512 to 513 MiB. A size of at least 2 MiB
  // keeps that data whole.
  const bool made = pwrite(fd, data.data(), data.size(), static_cast<off_t>(c.file_size / 2)) ==
                        static_cast<ssize_t>(data.size()) &&
                    ftruncate(fd, static_cast<off_t>(c.file_size)) == 0;
  // Closed before the check, so that a failure does not leave the descriptor open.
  close(fd);
  check(made, "sparse file not made");
  settle();
  return path;
}

void copies(const Config& c, Figures& out) {
  std::string src = source_file(c);
  std::string dst = scratch(c, "copy");
  {
    const std::string sparse = sparse_file(c);
    copy_beside_cp(c, sparse, dst, "copy of a sparse file, 1 MiB of data", out);
    drop_file(sparse);
  }
  // This must be the last figure pushed before the two references below, because they are attached
  // to it through out.back(). The sparse copy comes earlier and the copy to another file system
  // later for that reason.
  copy_beside_cp(c, src, dst, "copy of the whole file", out);
  double cfr = median_of(c.reps, [&] {
    drop_file(dst);
    settle();
    double r = copy_file_range_loop(src, dst);
    drop_file(dst);
    return r;
  });
  out.back().against.push_back({"copy_file_range loop", cfr / kMiB, std::nullopt});
  if (c.have_sftp()) {
    double scopy = median_of(c.reps, [&] { return sftp_copy(c, src, dst, c.in_flight); });
    out.back().against.push_back(
        {"sftp-server read+write, " + std::to_string(c.in_flight) + " in flight", scopy / kMiB,
         std::nullopt});
  }
  if (auto other = other_file_system(c)) {
    // Cuts the temporary name off to get the label: /var/tmp/zfa-bench-ab12cd becomes /var/tmp.
    const std::string mount = other->substr(0, other->rfind('/'));
    copy_beside_cp(c, src, *other + "/copy", "copy to " + mount + ", another file system", out);
    remove_all(*other);
  }
}

// A chain far deeper than the descriptors that the walk holds: the levels it lets go on the way
// down are entered again on the way up. Goal: at most twice rm's time.
void deep_removal(const Config& c, const std::string& root, Figures& out) {
  // Two entries for each level and one more: 3000 levels count as 6001.
  const double entries = 2.0 * c.chain_levels + 1;
  auto removal = [&](const std::function<void()>& fn) {
    run_command(c, {"rm", "-rf", root});  // a chain deeper than a path: rm takes it
    make_chain(root, c.chain_levels);
    settle();
    auto t0 = Clock::now();
    fn();
    double rate = entries / seconds_since(t0);
    // A removal that stopped early would look fast, so a run counts only when the root is gone.
    check(access(root.c_str(), F_OK) != 0, "chain still there");
    return rate;
  };
  double zrm = guarded([&] {
    zfa::Helper h = start_helper(c);
    return median_of(c.reps, [&] {
      return removal([&] { check(h.rmdir_tree(root).ok(), "rmdir_tree failed"); });
    });
  });
  double rm = median_of(c.reps, [&] {
    return removal([&] { run_command(c, {"rm", "-rf", root}); });
  });
  Figure f =
      figure(c, "trees", "removal of a chain of " + std::to_string(c.chain_levels) + " levels",
             "entries/s", zrm);
  f.against.push_back({"rm -rf", rm, 0.5});
  out.push_back(f);
}

void trees(const Config& c, Figures& out) {
  std::string root = scratch(c, "tree");
  // Files, directories and the root: 20000 + 200 + 1 = 20201 entries with the defaults.
  const double entries = c.tree_files + c.tree_dirs + 1;
  // The tree is used up by each run, so every repetition builds a new one and flushes it before
  // the clock starts. Only fn is timed: the helper's runs go through one process started
  // beforehand, and rm's include its start.
  auto removal = [&](const std::function<void()>& fn) {
    remove_all(root);
    make_tree(root, c.tree_dirs, c.tree_files);
    settle();
    auto t0 = Clock::now();
    fn();
    double rate = entries / seconds_since(t0);
    check(access(root.c_str(), F_OK) != 0, "tree still there");
    return rate;
  };
  double zrm = guarded([&] {
    zfa::Helper h = start_helper(c);
    return median_of(c.reps, [&] {
      return removal([&] { check(h.rmdir_tree(root).ok(), "rmdir_tree failed"); });
    });
  });
  double rm = median_of(c.reps, [&] {
    return removal([&] { run_command(c, {"rm", "-rf", root}); });
  });
  remove_all(root);

  // With a depth of 30 the path runs from level-0 to level-29 under the root. The root is removed
  // before each creation, so that all parents have to be made every time.
  std::string deep = root;
  for (int i = 0; i < c.depth; ++i)
    deep += "/level-" + std::to_string(i);
  auto creation = [&](const std::function<void()>& fn) {
    remove_all(root);
    auto t0 = Clock::now();
    fn();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // The deepest directory can exist only if all its parents do, so this one test covers the
    // whole path.
    check(access(deep.c_str(), F_OK) == 0, "path not made");
    return us;
  };
  double zmk = guarded([&] {
    zfa::Helper h = start_helper(c);
    return median_of(c.reps, [&] {
      return creation([&] { check(h.mkdir_parents(deep, 0755).ok(), "mkdir_parents failed"); });
    });
  });
  double mk = median_of(c.reps, [&] {
    return creation([&] { run_command(c, {"mkdir", "-p", deep}); });
  });
  remove_all(root);

  std::string tree_name = "removal of " + std::to_string(c.tree_files) + " files in " +
                          std::to_string(c.tree_dirs) + " dirs";
  Figure f = figure(c, "trees", tree_name, "entries/s", zrm);
  f.against.push_back({"rm -rf", rm, 1.0});
  out.push_back(f);
  // Uses the same root path again, which is free since the remove_all above. It pushes its own
  // figure, so the order of the calls sets the order of the rows.
  deep_removal(c, root, out);
  f = figure(c, "trees", "mkdir with parents, " + std::to_string(c.depth) + " levels", "us", zmk,
             false);
  f.against.push_back({"mkdir -p", mk, std::nullopt});
  out.push_back(f);
}

void listings(const Config& c, Figures& out) {
  std::string dir = scratch(c, "listing");
  remove_all(dir);
  make_flat_dir(dir, c.list_entries);
  double local = median_of(c.reps, [&] { return in_process_readdir(dir, nullptr); });
  double z1 =
      guarded([&] { return median_of(c.reps, [&] { return helper_list(c, dir, false); }); });
  double zn = guarded([&] { return median_of(c.reps, [&] { return helper_list(c, dir, true); }); });
  double s1 = NAN, sn = NAN;
  if (c.have_sftp()) {
    s1 = median_of(c.reps, [&] { return sftp_list(c, dir, 1, nullptr); });
    sn = median_of(c.reps, [&] { return sftp_list(c, dir, c.in_flight, nullptr); });
  }
  // The directory is needed only while measuring; the figures below work on the stored rates.
  remove_all(dir);
  std::string deep = std::to_string(c.in_flight) + " in flight";
  Figure f = figure(c, "listing", "listing, lock-step", "entries/s", z1);
  f.against.push_back({"in-process readdir", local, std::nullopt});
  f.against.push_back({"sftp-server batched READDIR, lock-step", s1, std::nullopt});
  out.push_back(f);
  f = figure(c, "listing", "listing, list_directory (pipelined)", "entries/s", zn);
  f.against.push_back({"in-process readdir", local, std::nullopt});
  // The goal compares the pipelined listing with the peer's lock-step one, where a single reply
  // already brings a batch of entries. The ratio to the deep pipeline is shown without a goal.
  f.against.push_back({"sftp-server batched READDIR, lock-step", s1, 1.25});
  f.against.push_back({"sftp-server batched READDIR, " + deep, sn, std::nullopt});
  out.push_back(f);
}

void startup(const Config& c, Figures& out) {
  // A single start is short, so at least 20 are taken even when fewer repetitions are asked for.
  const int reps = std::max(c.reps, 20);
  double z = median_of(reps, [&] {
    auto t0 = Clock::now();
    zfa::Helper h = start_helper(c);
    h.echo();
    // Read before wait(), so that the helper's exit is not counted.
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    h.wait();
    return us;
  });
  double s = NAN;
  if (c.have_sftp()) {
    s = median_of(reps, [&] {
      auto t0 = Clock::now();
      // The client is made inside the timed span, unlike in start_sftp. The returned time is
      // worked out before the client is destroyed, so closing it down costs nothing here.
      SftpClient client(c);
      client.handshake(false);
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    });
  }
  Figure f = figure(c, "start-up", "exec to the first echo reply", "us", z, false);
  f.against.push_back({"sftp-server exec to VERSION", s, 1.0});
  out.push_back(f);
}

void memory(const Config& c, Figures& out) {
  std::string target = scratch(c, "stat-target");
  make_file(target, 1);
  // The peak is a property of one process and never falls, so each figure needs a fresh helper,
  // and it is read while that helper still runs. A thousand stats let any growth per request show.
  double stat_only = guarded([&] {
    zfa::Helper h = start_helper(c);
    for (int i = 0; i < 1000; ++i)
      check(h.stat(target).ok(), "stat failed");
    return static_cast<double>(peak_rss_kib(h.pid()));
  });
  std::string data = scratch(c, "rss-data");
  make_file(data, c.chunk);
  double moved = guarded([&] {
    zfa::Helper h = start_helper(c);
    check(h.open(data, O_RDWR).ok(), "open failed");
    // The file was made exactly one chunk long, so a single read must bring all of it. The pwrite
    // then sends as much the other way, and the peak covers both directions.
    check(h.read(c.chunk).data.size() == c.chunk, "read failed");
    check(h.pwrite(0, std::string(c.chunk, 'm')).result == static_cast<int32_t>(c.chunk),
          "pwrite failed");
    return static_cast<double>(peak_rss_kib(h.pid()));
  });
  double sftp_stat = NAN;
  if (c.have_sftp()) {
    auto s = start_sftp(c);
    for (int i = 0; i < 1000; ++i) {
      s->send_path(sftp::STAT, target);
      check(s->next().type == sftp::ATTRS, "sftp STAT failed");
    }
    sftp_stat = static_cast<double>(peak_rss_kib(s->pid()));
  }
  drop_file(target);
  drop_file(data);
  Figure f = figure(c, "memory", "peak RSS, stat-only session", "KiB", stat_only, false);
  // 4096 KiB. As less is better here, a goal of 1.0 means that the figure should not exceed the
  // budget.
  f.against.push_back({"the 4 MiB budget", 4096, 1.0});
  f.against.push_back({"sftp-server, stat-only", sftp_stat, std::nullopt});
  out.push_back(f);
  f = figure(c, "memory", "peak RSS after 10 MiB read and write", "KiB", moved, false);
  out.push_back(f);
}

// The shell's view: stats of many files through one `zfa batch` against one `zfa stat` per file,
// each run of zfa starting its own helper. Output goes to /dev/null.
void batches(const Config& c, Figures& out) {
  const std::string dir = scratch(c, "batch-files");
  remove_all(dir);
  make_flat_dir(dir, c.batch_files);
  const std::string script = scratch(c, "batch-script");
  {
    std::string lines;
    // One command per line with the path in quotes. The names entry-0, entry-1 and so on have to
    // match those that make_flat_dir gives.
    for (int i = 0; i < c.batch_files; ++i)
      lines += "stat '" + dir + "/entry-" + std::to_string(i) + "'\n";
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0 && ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()),
          "cannot write the batch file");
    ::close(fd);
  }
  auto zfa = [&](std::vector<std::string> args) {
    // The arguments are a copy, so the tool and its helper option can be put in front without
    // changing the caller's list.
    args.insert(args.begin(), {c.zfa, "--helper", c.helper});
    return run_command(c, args, "/dev/null");
  };
  const double n = c.batch_files;
  double batch = median_of(c.reps, [&] { return n / zfa({"batch", script}); });
  double each = median_of(c.reps, [&] {
    // Only the time of the zfa runs is added up; building the arguments in between is left out.
    // 500 runs of 2 ms each make 1 s, or 500 files per second.
    double seconds = 0;
    for (int i = 0; i < c.batch_files; ++i)
      seconds += zfa({"stat", dir + "/entry-" + std::to_string(i)});
    return n / seconds;
  });
  Figure f = figure(c, "batch", "zfa batch of " + std::to_string(c.batch_files) + " stats",
                    "files/s", batch);
  f.against.push_back({"one zfa stat per file", each, std::nullopt});
  out.push_back(f);
  f = figure(c, "batch", "one zfa stat per file", "files/s", each);
  out.push_back(f);
  drop_file(script);
  remove_all(dir);
}

namespace {

// Each of `runs` once per repetition, the one that goes first turning round, so that all meet
// the same state of a shared machine; the median of each one's rates. A run that fails (a
// command this build lacks, a conversation that breaks) leaves its figure empty.
std::vector<double> by_turns(int reps, const std::vector<std::function<double()>>& runs) {
  // One list of rates per run, in the order of `runs`. The result keeps that order whatever the
  // order of running was, and callers rely on it when they pick a rate by its index.
  std::vector<std::vector<double>> rates(runs.size());
  std::vector<bool> failed(runs.size(), false);
  for (int i = 0; i < reps; ++i) {
    for (size_t k = 0; k < runs.size(); ++k) {
      // With three runs the order is 0 1 2 in the first repetition, 1 2 0 in the second and 2 0 1
      // in the third.
      const size_t j = (k + static_cast<size_t>(i)) % runs.size();
      if (failed[j]) continue;
      try {
        rates[j].push_back(runs[j]());
      } catch (const std::exception&) {
        // The run is skipped from here on and its earlier rates are given up, while the other runs
        // go on. This takes any std::exception, failed checks included, and so is wider than
        // guarded.
        failed[j] = true;
      }
    }
  }
  std::vector<double> out;
  for (size_t j = 0; j < runs.size(); ++j)
    out.push_back(failed[j] ? NAN : median(rates[j]));
  return out;
}

// Whether this build's zfa has the command (its --help succeeds).
bool zfa_has(const Config& c, const std::string& command) {
  try {
    // Depends on run_command throwing when the command fails. Both outputs are discarded, so that
    // the message about an unknown command does not end up among the figures.
    run_command(c, {c.zfa, command, "--help"}, "/dev/null", "/dev/null");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> zfa_command(const Config& c, std::vector<std::string> args) {
  args.insert(args.begin(), {c.zfa, "--helper", c.helper});
  return args;
}

// Helper::walk over the tree, every entry's status taken (as du and find -name need them); the
// walk's helpers take batch_scheduling from this one, and are placed as the server is (with
// several helpers, all of them on its processor in `same` and `split`).
double library_walk(const Config& c, const std::string& root, double entries, bool batch,
                    unsigned helpers = 1) {
  zfa::Helper h = start_helper(c);
  h.set_batch_scheduling(batch);
  zfa::WalkOptions options;
  options.helpers = helpers;
  auto t0 = Clock::now();
  size_t seen = 0;
  uint64_t blocks = 0;
  check(h.walk(
             root,
             [&](const zfa::WalkEntry& e) {
               ++seen;
               // Reads a field of every entry's status and sums it, so that the test for blocks >
               // 0 below shows that statuses really came with the entries.
               blocks += static_cast<uint64_t>(e.status.st.st_blocks);
               return zfa::WalkAction::go_on;
             },
             options)
            .ok(),
        "walk failed");
  const double rate = static_cast<double>(seen) / seconds_since(t0);
  // The count must match exactly what was made: 856 directories and 8746 files give 9602.
  check(static_cast<double>(seen) == entries && blocks > 0, "walk lost entries");
  return rate;
}

// Declared ahead because tree_walks hands its tree over before removing it.
void tree_changes(const Config& c, const std::string& root, double entries, Figures& out);

void tree_walks(const Config& c, Figures& out) {
  const std::string root = scratch(c, "include-like");
  remove_all(root);
  make_include_like_tree(root, c.walk_dirs, c.walk_files);
  settle();
  const double entries = c.walk_dirs + c.walk_files;
  using Run = std::function<double()>;
  // Makes a run out of a command line. The arguments are captured by value, since the lists given
  // below are temporaries that are gone before by_turns calls the run.
  auto timed = [&](const std::vector<std::string>& argv) -> Run {
    return [&c, argv, entries] { return entries / run_command(c, argv, "/dev/null"); };
  };
  // Takes the place of a command that zfa lacks. by_turns catches the exception and returns NAN
  // there, and the indices of the other runs stay the same.
  const Run missing = []() -> double { throw std::runtime_error("not in this build"); };
  const bool zfind = zfa_has(c, "find"), zdu = zfa_has(c, "du");
  // The figures below pick rates by position: 0 is the plain walk, 1 find, 2 du, 3 and 4 zfa's
  // find and du, 5 the walk with batch scheduling, 6 to 8 the walks with several helpers. A run
  // added or moved here changes those indices.
  const std::vector<double> rate = by_turns(
      std::max(c.reps, 5), {[&] { return library_walk(c, root, entries, false); },
                            timed({"find", root, "-name", "x"}), timed({"du", "-s", root}),
                            zfind ? timed(zfa_command(c, {"find", root, "-name", "x"})) : missing,
                            zdu ? timed(zfa_command(c, {"du", "-s", root})) : missing,
                            [&] { return library_walk(c, root, entries, true); },
                            [&] { return library_walk(c, root, entries, false, 4); },
                            [&] { return library_walk(c, root, entries, true, 4); },
                            [&] { return library_walk(c, root, entries, true, 8); }});
  const std::string shape = std::to_string(c.walk_files) + " files in " +
                            std::to_string(c.walk_dirs) + " dirs, like /usr/include";
  Figure f = figure(c, "walks", "Helper::walk, " + shape, "entries/s", rate[0]);
  f.against.push_back({"find DIR -name x, by turns", rate[1], 0.3});
  f.against.push_back({"du -s DIR, by turns", rate[2], 0.3});
  out.push_back(f);
  f = figure(c, "walks", "Helper::walk, batch_scheduling on", "entries/s", rate[5]);
  f.against.push_back({"find DIR -name x, by turns", rate[1], 0.3});
  f.against.push_back({"du -s DIR, by turns", rate[2], 0.3});
  out.push_back(f);
  const char* several[] = {"Helper::walk, 4 helpers",
                           "Helper::walk, 4 helpers, batch_scheduling on",
                           "Helper::walk, 8 helpers, batch_scheduling on"};
  for (size_t i = 0; i < 3; ++i) {
    f = figure(c, "walks", several[i], "entries/s", rate[6 + i]);
    f.against.push_back({"find DIR -name x, by turns", rate[1], 0.3});
    f.against.push_back({"du -s DIR, by turns", rate[2], 0.3});
    // Each is set beside the single-helper walk with the same scheduling: the first beside
    // rate[0], the two with batch_scheduling on beside rate[5].
    f.against.push_back({"the same with one helper", i == 0 ? rate[0] : rate[5], std::nullopt});
    out.push_back(f);
  }
  if (zfind) {
    f = figure(c, "walks", "zfa find DIR -name x (the process)", "entries/s", rate[3]);
    f.against.push_back({"find DIR -name x, by turns", rate[1], 0.3});
    out.push_back(f);
  }
  if (zdu) {
    f = figure(c, "walks", "zfa du -s DIR (the process)", "entries/s", rate[4]);
    f.against.push_back({"du -s DIR, by turns", rate[2], 0.3});
    out.push_back(f);
  }
  // Comes after all walks have been measured, since its chmod runs change the modes of this tree,
  // and before the tree is removed.
  tree_changes(c, root, entries, out);
  remove_all(root);
}

// Whether this build's zfa runs the command on a small tree (cp -r and chmod -R came after cp
// and chmod).
bool zfa_runs(const Config& c, const std::vector<std::string>& args) {
  // Carries the command out for real, because a command that exists may still refuse the -r or -R
  // option, which the --help test of zfa_has would not show.
  try {
    run_command(c, zfa_command(c, args), "/dev/null", "/dev/null");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// cp -r and chmod -R of the tree, zfa's and coreutils', by turns. Each chmod changes every mode:
// the runs take 0750 and 0755 by turns.
void tree_changes(const Config& c, const std::string& root, double entries, Figures& out) {
  const std::string probe = scratch(c, "probe"), copy = scratch(c, "tree-copy");
  remove_all(probe);
  // Three directories and four files are enough to try the options. The copy made by cp gets its
  // own name beside the probe, and both are removed before the measuring begins.
  make_include_like_tree(probe, 3, 4);
  const bool zcp = zfa_runs(c, {"cp", "-r", probe, probe + "-copy"});
  const bool zchmod = zfa_runs(c, {"chmod", "-R", "0755", probe});
  remove_all(probe);
  remove_all(probe + "-copy");
  using Run = std::function<double()>;
  auto copying = [&](std::vector<std::string> argv) -> Run {
    return [&c, &copy, argv, entries] {
      // cp -r into an existing directory would copy the tree to a place inside it, so the target
      // has to be gone before each run. The removals and the flush are not in the rate, which uses
      // only the time that run_command returns.
      remove_all(copy);
      settle();
      const double rate = entries / run_command(c, argv, "/dev/null");
      remove_all(copy);
      return rate;
    };
  };
  // One flag is shared by both chmod runs, so whichever goes next takes the other mode than the
  // run before it. With a flag each, one command could set the mode that the other had just set
  // and find nothing to change.
  bool wide = false;
  auto changing = [&](std::vector<std::string> argv) -> Run {
    return [&c, &wide, argv, entries] {
      std::vector<std::string> args = argv;
      // The mode is the argument just before the root: index 2 of the four in the plain chmod
      // list, index 5 of the seven once zfa's prefix is in front. Both lists must keep the root
      // last.
      args[args.size() - 2] = (wide = !wide) ? "0750" : "0755";
      return entries / run_command(c, args, "/dev/null");
    };
  };
  if (zcp) {
    const std::vector<double> rate = by_turns(
        std::max(c.reps, 5),
        {copying(zfa_command(c, {"cp", "-r", root, copy})), copying({"cp", "-r", root, copy})});
    Figure f = figure(c, "walks", "zfa cp -r DIR (the process)", "entries/s", rate[0]);
    f.against.push_back({"cp -r DIR, by turns", rate[1], 0.2});
    out.push_back(f);
  }
  if (zchmod) {
    const std::vector<double> rate = by_turns(
        std::max(c.reps, 5),
        {changing(zfa_command(c, {"chmod", "-R", "", root})), changing({"chmod", "-R", "", root})});
    Figure f = figure(c, "walks", "zfa chmod -R MODE DIR (the process)", "entries/s", rate[0]);
    f.against.push_back({"chmod -R MODE DIR, by turns", rate[1], 0.2});
    out.push_back(f);
  }
}

// list_directory and one lstat per name through stat_many: what ls -l asks of the helper.
double library_list_and_stat(const Config& c, const std::string& dir, double entries) {
  zfa::Helper h = start_helper(c);
  auto t0 = Clock::now();
  zfa::ListReply list = h.list_directory(dir);
  check(list.ok(), "list_directory failed");
  std::vector<std::string> paths;
  paths.reserve(list.names.size());
  for (const std::string& name : list.names)
    paths.push_back(dir + "/" + name);
  // The names become full paths first, and that work is inside the timed span, as is the listing
  // itself.
  const std::vector<zfa::StatReply> st = h.stat_many(paths, false);
  const double rate = static_cast<double>(st.size()) / seconds_since(t0);
  // The listing is expected to hold two names more than the files made, as . and .. add them:
  // 50002 for 50000 files.
  check(static_cast<double>(st.size()) == entries + 2, "listing lost entries");
  return rate;
}

void long_listings(const Config& c, Figures& out) {
  const std::string dir = scratch(c, "ls-l");
  remove_all(dir);
  make_flat_dir(dir, c.ls_entries);
  settle();
  const double entries = c.ls_entries;
  // The rates come back as library, ls and zfa ls. A zfa without ls fails in its first turn, and
  // its figure is then recorded empty, where the walks leave out the rows for a missing find or
  // du.
  const std::vector<double> rate =
      by_turns(std::max(c.reps, 5),
               {[&] { return library_list_and_stat(c, dir, entries); },
                [&] {
                  return entries / run_command(c, {"ls", "-l", dir}, "/dev/null");
                },
                [&] {
                  return entries / run_command(c, zfa_command(c, {"ls", "-l", dir}), "/dev/null");
                }});
  const std::string n = std::to_string(c.ls_entries);
  // Goal: within 2.5 times ls -l's time.
  Figure f =
      figure(c, "walks", "list_directory + stat_many of " + n + " entries", "entries/s", rate[0]);
  f.against.push_back({"ls -l DIR > /dev/null, by turns", rate[1], 0.4});
  out.push_back(f);
  f = figure(c, "walks", "zfa ls -l of " + n + " entries (the process)", "entries/s", rate[2]);
  f.against.push_back({"ls -l DIR > /dev/null, by turns", rate[1], 0.4});
  out.push_back(f);
  remove_all(dir);
}

}  // namespace

// The walks and long listings that the zfa commands are built on, and those commands where this
// build has them, against their coreutils namesakes as processes.
void walks(const Config& c, Figures& out) {
  // The two parts share no files: each makes its own directory under the scratch directory and
  // removes it at the end.
  tree_walks(c, out);
  long_listings(c, out);
}

}  // namespace bench
