// SPDX-License-Identifier: MIT
// zfa du: the space that each FILE takes, summed over the library's walk, which lists and
// queries each directory through the folder it holds and follows no symbolic link.
#include <errno.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"
#include "stream.h"
#include "walk_helpers.h"

namespace zfa::cli {
namespace {

constexpr int kApparentSize = 330, kMaxDepth = 'd';

struct DuWay {
  bool all = false, human = false, apparent = false, one_file_system = false;
  // With several FILEs every entry counts once, not only directories and files with several
  // names: `du f f` and `du f .` count f once, as du does.
  bool count_once = false;
  size_t max_depth = SIZE_MAX;
};

// A size as du prints it: 1024-byte blocks rounded up, or with -h a number of at most three
// digits and a unit, rounded up ("4.0K", "12K", "1.5M").
std::string shown_size(uint64_t bytes, bool human) {
  if (!human) return std::to_string(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
  if (bytes < 1024) return std::to_string(bytes);
  const char* units = "KMGTPE";
  double v = static_cast<double>(bytes);
  int unit = -1;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char text[32];
  if (v < 10) {
    double tenths = std::ceil(v * 10) / 10;
    if (tenths < 10) {
      std::snprintf(text, sizeof text, "%.1f%c", tenths, units[unit]);
      return text;
    }
    v = tenths;
  }
  double whole = std::ceil(v);
  if (whole >= 1024 && unit < 5) {
    std::snprintf(text, sizeof text, "1.0%c", units[unit + 1]);
  } else {
    std::snprintf(text, sizeof text, "%.0f%c", whole, units[unit]);
  }
  return text;
}

void print_size(uint64_t bytes, const std::string& name, const DuWay& way) {
  std::printf("%s\t%s\n", shown_size(bytes, way.human).c_str(), name.c_str());
}

// One FILE walked, its total added to `total`. A file with several names, and a directory,
// count once across all FILEs (`seen`), as du counts them.
int du_under(Session& s, const std::string& top, const DuWay& way,
             std::set<std::pair<dev_t, ino_t>>& seen, uint64_t& total, ProgressReport& progress) {
  int status = 0;
  std::vector<uint64_t> sums;  // one per directory being walked
  dev_t top_device = 0;
  // A directory's sum, once all below it is counted, printed and added to the one above.
  const auto close_directory = [&](const WalkEntry& entry) {
    const uint64_t sum = sums.back();
    sums.pop_back();
    if (entry.depth <= way.max_depth) print_size(sum, entry.path, way);
    if (sums.empty()) total += sum;
    if (!sums.empty()) sums.back() += sum;
  };
  s.helper->walk(
      top,
      [&](const WalkEntry& entry) {
        if (entry.visit == WalkEntry::Visit::unreadable) {
          const std::string what = "cannot read directory " + quote(entry.path);
          status = entry.changed ? complain(what + ": changed while it was being walked")
                                 : complain(what, entry.loop ? ELOOP : entry.failure.error);
          // Counted and shown with its own size, as du does: no `after` visit follows.
          close_directory(entry);
          return WalkAction::go_on;
        }
        if (!entry.status.ok()) {
          status = complain("cannot access " + quote(entry.path), entry.status.error);
          return WalkAction::skip;
        }
        const struct stat& st = entry.status.st;
        if (entry.depth == 0) top_device = st.st_dev;
        if (entry.visit == WalkEntry::Visit::after) {
          close_directory(entry);
          return WalkAction::go_on;
        }
        progress.at(entry.path);
        progress.done(1);
        if (way.one_file_system && st.st_dev != top_device) return WalkAction::skip;
        const bool dir = S_ISDIR(st.st_mode);
        const uint64_t size = way.apparent ? static_cast<uint64_t>(st.st_size)
                                           : static_cast<uint64_t>(st.st_blocks) * 512;
        // What was counted already (another name, or a FILE given twice) is left out.
        if ((dir || st.st_nlink > 1 || way.count_once) &&
            !seen.insert({st.st_dev, st.st_ino}).second) {
          return WalkAction::skip;
        }
        if (dir) {
          sums.push_back(size);
          return WalkAction::go_on;
        }
        if (entry.depth == 0 || (way.all && entry.depth <= way.max_depth)) {
          print_size(size, entry.path, way);
        }
        if (sums.empty()) {
          total += size;
        } else {
          sums.back() += size;
        }
        return output_written() ? WalkAction::go_on : WalkAction::stop;
      },
      [&] {
        WalkOptions o;
        o.after_directories = true;
        // Directories are read ahead by several helpers, all but those the visits above skip:
        // another file system under -x, one counted already (an earlier FILE).
        o.helpers = walk_helpers();
        o.may_enter_ahead = [&](const WalkEntry& entry) {
          const struct stat& st = entry.status.st;
          return !(way.one_file_system && st.st_dev != top_device) &&
                 seen.count({st.st_dev, st.st_ino}) == 0;
        };
        return o;
      }());
  return status;
}

// du's options, read once before any FILE is looked at.
struct DuOptions {
  DuWay way;
  bool total = false, progress = true;
};

// The last -d counts; -s is checked against it in any order. -1 when du goes on, else its
// status after the diagnostic.
int read_options(const Command& c, const Args& args, DuOptions& o) {
  DuWay& way = o.way;
  way.all = args.has('a');
  way.human = args.has('h');
  way.apparent = args.has(kApparentSize);
  way.one_file_system = args.has('x');
  o.total = args.has('c');
  o.progress = !args.has('q');
  const bool summarize = args.has('s');
  std::optional<size_t> depth;
  for (const auto& [key, value] : args.options) {
    if (key != kMaxDepth) continue;
    size_t n = value.empty() ? SIZE_MAX : 0;
    for (char ch : value) {
      if (ch < '0' || ch > '9' || n > 1000000) {
        n = SIZE_MAX;
        break;
      }
      n = n * 10 + static_cast<size_t>(ch - '0');
    }
    if (n == SIZE_MAX) return usage_error(c, "invalid maximum depth " + quote_text(value));
    depth = n;
  }
  if (depth) way.max_depth = *depth;
  if (way.all && summarize) return usage_error(c, "cannot both summarize and show all entries");
  if (summarize && depth && *depth != 0) {
    return usage_error(c,
                       "warning: summarizing conflicts with --max-depth=" + std::to_string(*depth));
  }
  if (summarize && depth) complain("du: warning: summarizing is the same as using --max-depth=0");
  if (summarize) way.max_depth = 0;
  return -1;
}

int run_du(Session& s, const Command& c, const Args& args) {
  DuOptions o;
  if (int rc = read_options(c, args, o); rc >= 0) return rc;
  std::vector<std::string> files = args.operands;
  if (files.empty()) files.push_back(".");
  o.way.count_once = files.size() > 1;
  std::set<std::pair<dev_t, ino_t>> seen;
  ProgressReport progress(o.progress, "du");
  uint64_t total = 0;
  int status = 0;
  for (const auto& file : files) {
    if (du_under(s, walked_name(file), o.way, seen, total, progress) != 0) status = 1;
    if (!output_written()) return 1;
  }
  if (o.total) print_size(total, "total", o.way);
  return status;
}

constexpr OptionSpec kDuOptions[] = {
    {'a', "all", nullptr, "show files too, not only directories"},
    {kApparentSize, "apparent-size", nullptr,
     "count the lengths of files, not the space they take on disk"},
    {'c', "total", nullptr, "end with the sum of all FILEs"},
    {kMaxDepth, "max-depth", "N", "show only what is at most N levels below a FILE"},
    {'h', "human-readable", nullptr, "sizes with a unit: K, M, G ... (powers of 1024)"},
    {'q', "no-progress", nullptr, "show no progress, also on a terminal"},
    {'s', "summarize", nullptr, "show only the total of each FILE"},
    {'x', "one-file-system", nullptr, "leave out directories on other file systems"},
};

constexpr char kDuDetails[] =
    "Sizes are in 1024-byte blocks, rounded up. A file with several names counts once. No\n"
    "symbolic link is followed.\n";

}  // namespace

const Command du_command = {
    .name = "du",
    .usage = "[OPTION]... [FILE]...",
    .summary = "Show the space that each FILE and each directory below it takes ('.' if none).",
    .options = kDuOptions,
    .details = kDuDetails,
    .run = run_du};

}  // namespace zfa::cli
