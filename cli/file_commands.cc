// SPDX-License-Identifier: MIT
// File subcommands: cat, put, cp, truncate.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "anchored.h"
#include "cli.h"
#include "copy.h"
#include "modes.h"
#include "quote.h"
#include "stream.h"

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

// A copy made, by the identity of its source: where --preserve=links finds it again.
struct CopyMade {
  dev_t dev;
  ino_t ino;
  std::string name;  // the source's last name, for the check that a source is named twice
  std::string to;
  struct stat st;
};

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

int run_cp(Session& s, const Command& c, const Args& given) {
  Args args = given;
  CopyWay way;
  if (const std::string* m = args.value('m'); m != nullptr) {
    uint16_t v;
    if (!parse_mode(*m, v)) return usage_error(c, "invalid mode " + quote_text(*m));
    way.mode = v;
  }
  if (int rc = read_keep(c, args, way.keep); rc >= 0) return rc;
  // -n holds whatever -f says, as in cp.
  way.no_clobber = args.has('n');
  way.force = args.has('f');
  way.verbose = args.has('v');
  const bool recursive = args.has('r') || args.has('R');
  const WalkOptions::Follow follow = link_rule(args);
  if (int rc = take_target_directory(s, c, args); rc >= 0) return rc;
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.operands.size() == 1) {
    return usage_error(c, "missing destination file operand after " + quote(args.operands[0]));
  }
  const size_t sources = args.operands.size() - 1;
  const std::vector<std::string> targets = destinations(s, c, args, sources);
  if (targets.empty()) return 1;
  std::optional<Helper> reader;  // holds each source
  struct ReaderDone {
    std::optional<Helper>& helper;
    ~ReaderDone() {
      if (helper) unwatch_helper(helper->pid());
    }
  } reader_done{reader};
  // Inside a tree the files are counted, of a number not known beforehand.
  ProgressReport progress(!args.has('q') && (sources > 1 || recursive), "cp",
                          recursive ? 0 : sources);
  std::vector<CopyMade> made, named;  // the copies made; every file named as a source
  std::vector<TreeCopied> in_trees;   // for --preserve=links, across the trees copied
  int status = 0;
  for (size_t i = 0; i < sources; ++i) {
    const std::string& from = args.operands[i];
    const std::string& to = targets[i];
    progress.at(from);
    StatReply src =
        follow == WalkOptions::Follow::never ? s.helper->lstat(from) : s.helper->stat(from);
    if (src.result != 0) {
      status = complain("cannot stat " + quote(from), src.error);
      continue;
    }
    if (S_ISDIR(src.st.st_mode) && !recursive) {
      status = complain("-r not specified; omitting directory " + quote(from));
      continue;
    }
    // cp warns of a source named again for the same place, whether or not its copy was made.
    bool again = false;
    for (const auto& n : named)
      again = again || (n.dev == src.st.st_dev && n.ino == src.st.st_ino &&
                        n.name == base_name(from) && n.to == to);
    if (again) {
      complain(std::string("warning: source ") +
               (S_ISDIR(src.st.st_mode) ? "directory " : "file ") + quote(from) +
               " specified more than once");
      continue;
    }
    named.push_back({src.st.st_dev, src.st.st_ino, base_name(from), to, src.st});
    if (S_ISDIR(src.st.st_mode) || S_ISLNK(src.st.st_mode)) {
      if (copy_whole(s, reader, way, progress, in_trees, from, to, src.st, follow) != 0) {
        status = 1;
      }
      continue;
    }
    const CopyMade* before = nullptr;
    for (const auto& m : made) {
      if (m.dev == src.st.st_dev && m.ino == src.st.st_ino &&
          (m.name == base_name(from) || way.keep.links)) {
        before = &m;
      }
    }
    StatReply dst = s.helper->stat(to);
    if (dst.result == 0 && way.no_clobber) continue;
    bool said = false;  // -v's line, said before the copy is tried
    if (dst.result != 0 && dst.error == ELOOP && way.force) {
      // A link that loops cannot be opened: with -f it is removed, and the copy made anew.
      said = say_copy(way, from, to);
      if (s.helper->unlink(to).result != 0) {
        status = complain("cannot stat " + quote(to), ELOOP);
        continue;
      }
      if (way.verbose) std::printf("removed %s\n", quote(to).c_str());
      dst.error = ENOENT;
    }
    if (dst.result != 0 && dst.error != ENOENT) {  // "FILE/", a loop, a folder out of reach
      status = complain("cannot stat " + quote(to), dst.error);
      continue;
    }
    if (dst.result == 0 && same_file(src.st, dst.st)) {
      status = complain(quote(from) + " and " + quote(to) + " are the same file");
      continue;
    } else if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
      status = complain("cannot overwrite directory " + quote(to) + " with non-directory");
      continue;
    }
    if (is_shared(way, dst)) {
      if (Status r = s.helper->unlink(to); r.result != 0) {
        status = complain("cannot remove " + quote(to), r.error);
        continue;
      }
      if (way.verbose) std::printf("removed %s\n", quote(to).c_str());
      dst.result = -1;
      dst.error = ENOENT;
    }
    if (!said) say_copy(way, from, to);  // as cp says it: before the copy, which may still fail
    if (before != nullptr && dst.result != 0 && dangling_link(s, to, to)) {
      status = 1;
      continue;
    }
    bool done = false;
    if (before != nullptr && dst.result != 0) {
      if (link_to_copy(s, before->to, before->st, to, done) != 0) {
        status = 1;
        continue;  // as cp: no copy in place of the link
      }
    }
    if (!done && copy_one(s, reader, way, from, {to, to}, src.st, dst, done) != 0) status = 1;
    if (!done) continue;
    progress.done(1, static_cast<uint64_t>(src.st.st_size));
    StatReply copy = s.helper->lstat(to);
    if (copy.result == 0) {
      made.push_back({src.st.st_dev, src.st.st_ino, base_name(from), to, copy.st});
    }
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
    {'t', "target-directory", "DIRECTORY", "copy every SOURCE into DIRECTORY"},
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
constexpr Command kFileCommands[] = {
    {"cp", "[OPTION]... SOURCE... DEST", "Copy SOURCE to DEST, or SOURCEs into directory DEST.",
     kCpOptions, "", 1, run_cp},
};

}  // namespace

std::span<const Command> file_commands() {
  return kFileCommands;
}

}  // namespace zfa::cli
