// SPDX-License-Identifier: MIT
// cp: each SOURCE copied to DEST, or into the directory DEST, by the copy engine.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchored.h"
#include "args.h"
#include "commands.h"
#include "copy.h"
#include "diagnostics.h"
#include "modes.h"
#include "names.h"
#include "quote.h"
#include "stream.h"
#include "targets.h"

namespace zfa::cli {
namespace {

constexpr int kPreserve = 310, kNoPreserve = 311;

// The words --preserve and --no-preserve take, in cp's order.
constexpr const char* kAttributes[] = {"mode",    "timestamps", "ownership", "links",
                                       "context", "xattr",      "all"};

// One attribute list into `keep`; false after the usage error.
bool take_attributes(const Command& c, const std::string& option, std::string_view list, bool on,
                     Keep& keep) {
  while (true) {
    const std::string word(list.substr(0, list.find(',')));
    bool all = false, known = false;
    for (const char* a : kAttributes)
      known = known || word == a;
    if (!known) {
      std::string valid;
      for (const char* a : kAttributes)
        valid += std::string("\n  - ") + quote_text(a);
      usage_error(c, "invalid argument " + quote_text(word) + " for " + quote_text(option) +
                         "\nValid arguments are:" + valid);
      return false;
    }
    all = word == "all";
    if (all || word == "mode") {
      keep.mode = on;
      keep.mode_default = on;
    }
    if (all || word == "timestamps") keep.timestamps = on;
    if (all || word == "ownership") keep.ownership = on;
    if (all || word == "links") keep.links = on;
    // -a and --preserve=all keep these where they can, silently, as cp does.
    if (word == "xattr") keep.xattr = on;
    if (word == "context") keep.context = on;
    if (all && !on) keep.xattr = keep.context = false;
    if (list.find(',') == std::string_view::npos) return true;
    list.remove_prefix(list.find(',') + 1);
  }
}

// What cp keeps, or why not: the helper cannot set times, owners or extended attributes, so
// asking to keep one is refused before anything is copied. -1 when cp goes on.
int read_keep(const Command& c, const Args& args, Keep& keep) {
  for (const auto& [key, value] : args.options) {
    if (key == 'p' || key == 'a' || (key == kPreserve && value.empty())) {
      keep.mode = keep.mode_default = keep.timestamps = keep.ownership = true;
      if (key == 'a') keep.links = true;
    } else if (key == 'd') {  // -d is --no-dereference --preserve=links
      keep.links = true;
    } else if (key == kPreserve || key == kNoPreserve) {
      const std::string option = key == kPreserve ? "--preserve" : "--no-preserve";
      if (!take_attributes(c, option, value, key == kPreserve, keep)) return c.usage_status;
    }
  }
  std::vector<std::string> lost;
  if (keep.timestamps) lost.push_back("timestamps");
  if (keep.ownership) lost.push_back("ownership");
  if (keep.xattr) lost.push_back("extended attributes");
  if (keep.context) lost.push_back("security context");
  if (lost.empty()) return -1;
  std::string names;
  for (size_t i = 0; i < lost.size(); ++i)
    names += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
  return complain("cp: cannot keep " + names +
                  ": the helper cannot set them, so nothing was copied");
}

// How cp -r treats symbolic links among its sources: -P (the default with -r, and -d) copies
// them as links, -H follows those named as operands, -L follows every one; the last wins.
WalkOptions::Follow link_rule(const Args& args) {
  WalkOptions::Follow follow =
      args.has('r') || args.has('R') ? WalkOptions::Follow::never : WalkOptions::Follow::always;
  for (const auto& option : args.options) {
    if (option.first == 'P' || option.first == 'd') follow = WalkOptions::Follow::never;
    if (option.first == 'H') follow = WalkOptions::Follow::root;
    if (option.first == 'L') follow = WalkOptions::Follow::always;
  }
  return follow;
}

// cp's options and operands, read and checked before any file is copied.
struct CpOptions {
  CopyWay way;
  bool recursive = false, progress = true;
  WalkOptions::Follow follow = WalkOptions::Follow::always;
  std::vector<std::string> sources, targets;  // targets[i]: where sources[i] goes
};

// -1 when cp goes on, else its status after the diagnostic.
int read_options(Session& s, const Command& c, const Args& given, CpOptions& o) {
  Args args = given;
  if (const std::string* m = args.value('m'); m != nullptr) {
    uint16_t v;
    if (!parse_mode(*m, v)) return usage_error(c, "invalid mode " + quote_text(*m));
    o.way.mode = v;
  }
  if (int rc = read_keep(c, args, o.way.keep); rc >= 0) return rc;
  // -n holds whatever -f says, as in cp.
  o.way.no_clobber = args.has('n');
  o.way.force = args.has('f');
  o.way.verbose = args.has('v');
  o.recursive = args.has('r') || args.has('R');
  o.progress = !args.has('q');
  o.follow = link_rule(args);
  if (int rc = take_target_directory(s, c, args); rc >= 0) return rc;
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.operands.size() == 1) {
    return usage_error(c, "missing destination file operand after " + quote(args.operands[0]));
  }
  o.sources.assign(args.operands.begin(), args.operands.end() - 1);
  o.targets = destinations(s, c, args, o.sources.size());
  return o.targets.empty() ? 1 : -1;
}

// A copy made, by the identity of its source: where --preserve=links finds it again.
struct CopyMade {
  dev_t dev;
  ino_t ino;
  std::string name;  // the source's last name, for the check that a source is named twice
  std::string to;
  struct stat st;
};

// What one cp keeps from one source to the next.
struct CpRun {
  Session& s;
  const CpOptions& o;
  std::optional<OwnedHelper>& reader;  // holds each source
  ProgressReport& progress;
  std::vector<CopyMade> made, named;  // the copies made; every file named as a source
  std::vector<TreeCopied> in_trees;   // for --preserve=links, across the trees copied
};

// cp warns of a source named again for the same place, whether or not its copy was made.
bool named_again(const CpRun& run, const std::string& from, const std::string& to,
                 const struct stat& src) {
  bool again = false;
  for (const auto& n : run.named)
    again = again ||
            (n.dev == src.st_dev && n.ino == src.st_ino && n.name == base_name(from) && n.to == to);
  if (!again) return false;
  complain(std::string("warning: source ") + (S_ISDIR(src.st_mode) ? "directory " : "file ") +
           quote(from) + " specified more than once");
  return true;
}

// The copy made before of the file `from` names, which --preserve=links (or the same last name)
// links to again; null when none.
const CopyMade* copied_before(const CpRun& run, const std::string& from, const struct stat& src) {
  const CopyMade* before = nullptr;
  for (const auto& m : run.made) {
    if (m.dev == src.st_dev && m.ino == src.st_ino &&
        (m.name == base_name(from) || run.o.way.keep.links)) {
      before = &m;
    }
  }
  return before;
}

// DEST made ready for a copy of a file as cp makes it ready: a link that loops removed with -f,
// a file with other names removed with --preserve=links, the rest refused in cp's words. -1
// when the copy goes on, else the source's status; `said` when -v's line was said.
int ready_destination(CpRun& run, const std::string& from, const std::string& to,
                      const struct stat& src, StatReply& dst, bool& said) {
  Session& s = run.s;
  const CopyWay& way = run.o.way;
  if (dst.result == 0 && way.no_clobber) return 0;
  if (dst.result != 0 && dst.error == ELOOP && way.force) {
    // A link that loops cannot be opened: with -f it is removed, and the copy made anew.
    said = say_copy(way, from, to);
    if (s.helper->unlink(to).result != 0) return complain("cannot stat " + quote(to), ELOOP);
    if (way.verbose) std::printf("removed %s\n", quote(to).c_str());
    dst.error = ENOENT;
  }
  if (dst.result != 0 && dst.error != ENOENT) {  // "FILE/", a loop, a folder out of reach
    return complain("cannot stat " + quote(to), dst.error);
  }
  if (dst.result == 0 && same_file(src, dst.st)) {
    return same_file_refused(from, to);
  } else if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
    return complain("cannot overwrite directory " + quote(to) + " with non-directory");
  }
  if (is_shared(way, dst)) {
    if (remove_in_the_way(s, way, to, to) != 0) return 1;
    dst.result = -1;
    dst.error = ENOENT;
  }
  return -1;
}

// A source that is neither a directory nor a link copied as one: linked to its earlier copy
// where --preserve=links asks, else copied. 1 after a diagnostic.
int copy_file_source(CpRun& run, const std::string& from, const std::string& to,
                     const struct stat& src) {
  Session& s = run.s;
  const CopyMade* before = copied_before(run, from, src);
  StatReply dst = s.helper->stat(to);
  bool said = false;  // -v's line, said before the copy is tried
  if (int rc = ready_destination(run, from, to, src, dst, said); rc >= 0) return rc;
  if (!said) say_copy(run.o.way, from, to);  // as cp says it: before the copy, which may fail
  if (before != nullptr && dst.result != 0 && dangling_link(s, to, to)) return 1;
  bool done = false;
  if (before != nullptr && dst.result != 0) {
    // As cp: no copy in place of a link that failed.
    if (link_to_copy(s, before->to, before->st, to, done) != 0) return 1;
  }
  int status = 0;
  if (!done && copy_one(s, run.reader, run.o.way, from, {to, to}, src, dst, done) != 0) {
    status = 1;
  }
  if (!done) return status;
  run.progress.done(1, static_cast<uint64_t>(src.st_size));
  StatReply copy = s.helper->lstat(to);
  if (copy.result == 0) run.made.push_back({src.st_dev, src.st_ino, base_name(from), to, copy.st});
  return status;
}

// One SOURCE to its DEST; 1 after a diagnostic.
int copy_source(CpRun& run, const std::string& from, const std::string& to) {
  Session& s = run.s;
  run.progress.at(from);
  StatReply src =
      run.o.follow == WalkOptions::Follow::never ? s.helper->lstat(from) : s.helper->stat(from);
  if (src.result != 0) return complain("cannot stat " + quote(from), src.error);
  if (S_ISDIR(src.st.st_mode) && !run.o.recursive) {
    return complain("-r not specified; omitting directory " + quote(from));
  }
  if (named_again(run, from, to, src.st)) return 0;
  run.named.push_back({src.st.st_dev, src.st.st_ino, base_name(from), to, src.st});
  if (S_ISDIR(src.st.st_mode) || S_ISLNK(src.st.st_mode)) {
    return copy_whole(s, run.reader, run.o.way, run.progress, run.in_trees, from, to, src.st,
                      run.o.follow) != 0
               ? 1
               : 0;
  }
  return copy_file_source(run, from, to, src.st);
}

int run_cp(Session& s, const Command& c, const Args& args) {
  CpOptions o;
  if (int rc = read_options(s, c, args, o); rc >= 0) return rc;
  std::optional<OwnedHelper> reader;
  const size_t sources = o.sources.size();
  // Inside a tree the files are counted, of a number not known beforehand.
  ProgressReport progress(o.progress && (sources > 1 || o.recursive), "cp",
                          o.recursive ? 0 : sources);
  CpRun run{s, o, reader, progress, {}, {}, {}};
  int status = 0;
  for (size_t i = 0; i < sources; ++i) {
    if (copy_source(run, o.sources[i], o.targets[i]) != 0) status = 1;
  }
  return status;
}

constexpr OptionSpec kCpOptions[] = {
    {'a', "archive", nullptr,
     "refused: it would keep times and owners, which the helper cannot set"},
    {'f', "force", nullptr, "an existing DEST that cannot be opened is removed and made anew"},
    {'m', "mode", "MODE",
     "octal mode for a new DEST, less the umask (default: the source's permission bits); an "
     "existing DEST keeps its mode"},
    {'n', "no-clobber", nullptr, "do not overwrite an existing DEST, even with -f"},
    {'p', nullptr, nullptr, "refused: the same as --preserve=mode,ownership,timestamps"},
    {
        kPreserve,
        "preserve",
        "[ATTRS]",
        "keep ATTRS (comma-separated; default: mode,ownership,timestamps): mode and links can be "
        "kept; timestamps, ownership, xattr and context are refused before anything is copied",
    },
    {kNoPreserve, "no-preserve", "ATTRS",
     "do not keep ATTRS; --no-preserve=mode gives a new DEST the mode of a new file"},
    {'q', "no-progress", nullptr, "show no progress, also on a terminal"},
    file_option({'t', "target-directory", "DIRECTORY", "copy every SOURCE into DIRECTORY"}),
    {'T', "no-target-directory", nullptr, "treat DEST as a plain name, never as a directory"},
    {'v', "verbose", nullptr, "say what is copied"},
    {'r', "recursive", nullptr,
     "copy directories and what they hold, merging into a directory that is there"},
    {'R', nullptr, nullptr, "the same as -r"},
    {'d', nullptr, nullptr, "the same as -P --preserve=links"},
    {'P', "no-dereference", nullptr, "copy symbolic links as links (the default with -r)"},
    {'L', "dereference", nullptr, "follow every symbolic link among the sources"},
    {'H', nullptr, nullptr, "follow the symbolic links named as SOURCE"},
};

}  // namespace

const Command cp_command = {.name = "cp",
                            .usage = "[OPTION]... SOURCE... DEST",
                            .summary = "Copy SOURCE to DEST, or SOURCEs into directory DEST.",
                            .options = kCpOptions,
                            .run = run_cp,
                            .single_key = 't',
                            .repeated = kTwoTargets};

}  // namespace zfa::cli
