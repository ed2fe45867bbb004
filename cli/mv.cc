// SPDX-License-Identifier: MIT
// zfa mv: renames, and moves to another file system, with mv's options, messages and exit
// statuses.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "anchored.h"
#include "args.h"
#include "commands.h"
#include "copy.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"
#include "targets.h"

namespace zfa::cli {
namespace {

// mv of a symbolic link onto the file it leads to would lose that file, unless the file has
// another name that is not the one the link leads to: mv refuses it as moving a file onto
// itself.
bool link_onto_its_file(Helper& helper, const std::string& from, const struct stat& link,
                        const std::string& to, const struct stat& dst) {
  if (!S_ISLNK(link.st_mode) || S_ISLNK(dst.st_mode)) return false;
  StatReply target = helper.stat(from);
  if (target.result != 0 || !same_file(target.st, dst)) return false;
  if (dst.st_nlink < 2) return true;
  // Another name: refused only when the link leads to `to` itself, the same entry.
  DataReply content = helper.readlink(from);
  if (content.result < 0) return false;
  const std::string referent =
      content.data.starts_with('/') ? content.data : directory_part(from) + content.data;
  if (base_name(referent) != base_name(to)) return false;
  const std::string here = directory_part(referent), there = directory_part(to);
  StatReply a = helper.stat(here.empty() ? "." : here),
            b = helper.stat(there.empty() ? "." : there);
  return a.result == 0 && b.result == 0 && same_file(a.st, b.st);
}

// Whether rename takes `path` as an entry to look up: not "/", nor one that ends in "." or "..",
// which it refuses before it looks at anything.
bool renamed_entry(const std::string& path) {
  const std::string last = base_name(path);
  return last != "." && last != ".." && last.find_first_not_of('/') != std::string::npos;
}

// mv's options, read once before any file is looked at.
struct MvOptions {
  bool no_clobber = false;  // of -f and -n, the last counts, as in mv
  bool verbose = false;
};

MvOptions mv_options(const Args& args) {
  MvOptions o;
  o.no_clobber = args.last_of({'f', 'n'}) == 'n';
  o.verbose = args.has('v');
  return o;
}

// -n: mv renames without replacing, and the system answers that the destination is there
// before it looks at anything else of the source than its being there ("f/ g", "d g").
bool both_there(Helper& helper, const std::string& from, const std::string& to) {
  return renamed_entry(from) && renamed_entry(to) &&
         helper.lstat(without_final_slashes(from)).ok() &&
         helper.lstat(without_final_slashes(to)).ok();
}

// What stands at DEST (`dst`) that SOURCE may not replace. 0, or 1 after the diagnostic.
int refused_destination(Helper& helper, const std::string& from, const struct stat& st,
                        const std::string& to, const StatReply& dst) {
  if (dst.result != 0 && dst.error != ENOENT) {  // "FILE/x", or a folder out of reach
    return complain("cannot stat " + quote(to), dst.error);
  }
  if (dst.result != 0) return 0;
  if (same_file(st, dst.st) || link_onto_its_file(helper, from, st, to, dst.st)) {
    return complain(quote(from) + " and " + quote(to) + " are the same file");
  }
  if (S_ISDIR(dst.st.st_mode) && !S_ISDIR(st.st_mode)) {
    return complain("cannot overwrite directory " + quote(to) + " with non-directory");
  }
  if (!S_ISDIR(dst.st.st_mode) && S_ISDIR(st.st_mode)) {
    return complain("cannot overwrite non-directory " + quote(to) + " with directory " +
                    quote(from));
  }
  return 0;
}

// A move that failed, in mv's words (`why`: what the move across file systems says). Returns 1.
int move_failed(const std::string& from, const std::string& to, const struct stat& st,
                const Status& r, const std::string& why) {
  if (r.error == EINVAL && S_ISDIR(st.st_mode)) {
    return complain("cannot move " + quote(from) + " to a subdirectory of itself, " + quote(to));
  }
  const std::string head = "cannot move " + quote(from) + " to " + quote(to);
  return why.empty() ? complain(head, r.error) : complain(head + ": " + why, r.error);
}

// SOURCE `from` moved to `to`. 0, or 1 after the diagnostic.
int move_one(Session& s, const MvOptions& o, const std::string& from, const std::string& to) {
  if (o.no_clobber && both_there(*s.helper, from, to)) return 0;
  StatReply st = s.helper->lstat(from);
  if (st.result != 0) return complain("cannot stat " + quote(from), st.error);
  StatReply dst = s.helper->lstat(to);
  if (dst.result == 0 && o.no_clobber) return 0;
  if (refused_destination(*s.helper, from, st.st, to, dst) != 0) return 1;
  Status r = s.helper->rename(from, to);
  std::string why;
  const bool across = r.result != 0 && r.error == EXDEV;
  if (across) r = move_across(s, from, to, st.st, why);
  if (r.result != 0) return move_failed(from, to, st.st, r, why);
  if (o.verbose && across) {
    std::printf("copied %s -> %s\nremoved %s\n", quote(from).c_str(), quote(to).c_str(),
                quote(from).c_str());
  } else if (o.verbose) {
    std::printf("renamed %s -> %s\n", quote(from).c_str(), quote(to).c_str());
  }
  return 0;
}

int run_mv(Session& s, const Command& c, const Args& given) {
  const MvOptions o = mv_options(given);
  Args args = given;
  if (int rc = take_target_directory(s, c, args); rc >= 0) return rc;
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.operands.size() == 1) {
    return usage_error(c, "missing destination file operand after " + quote(args.operands[0]));
  }
  const size_t sources = args.operands.size() - 1;
  std::vector<std::string> targets = destinations(s, c, args, sources);
  if (targets.empty()) return 1;
  int status = 0;
  for (size_t i = 0; i < sources; ++i)
    status |= move_one(s, o, args.operands[i], targets[i]);
  return status;
}

constexpr OptionSpec kMvOptions[] = {
    {'f', "force", nullptr, "overwrite an existing DEST (the default; cancels an earlier -n)"},
    {'n', "no-clobber", nullptr, "do not overwrite an existing DEST"},
    file_option({'t', "target-directory", "DIRECTORY", "move every SOURCE into DIRECTORY"}),
    {'T', "no-target-directory", nullptr, "treat DEST as a plain name, never as a directory"},
    {'v', "verbose", nullptr, "say what is renamed, or copied and removed"},
};
}  // namespace

const Command mv_command = {
    .name = "mv",
    .usage = "[OPTION]... SOURCE... DEST",
    .summary = "Rename SOURCE to DEST, or move SOURCEs into DEST.",
    .options = kMvOptions,
    .details =
        "A regular file that cannot be renamed to another file system is copied there and then\n"
        "removed; only its bytes and mode are carried over, and the copy belongs to the user and\n"
        "group in force (set-id bits go when the owner or group changes). A symbolic link is made\n"
        "again there. Other files are not moved across file systems.\n",
    .run = run_mv,
    .single_key = 't',
    .repeated = kTwoTargets,
};

}  // namespace zfa::cli
