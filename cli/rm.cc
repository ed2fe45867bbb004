// SPDX-License-Identifier: MIT
// zfa rm: files and trees removed, with rm's options, messages and exit statuses.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "names.h"
#include "progress.h"
#include "quote.h"
#include "remove.h"

namespace zfa::cli {
namespace {

constexpr int kNoPreserveRoot = 400;

bool is_dot_or_dot_dot(const std::string& path) {
  std::string last = base_name(path);
  return last == "." || last == "..";
}

// "LINK/" where LINK is a symbolic link names the directory it points to; rm -r enters no
// directory through a link.
bool through_final_link(Helper& helper, const std::string& path) {
  if (!path.ends_with('/')) return false;
  StatReply link = helper.lstat(without_final_slashes(path));
  return link.result == 0 && S_ISLNK(link.st.st_mode);
}

// rm -I: one question before removing more than three FILEs, or any recursively.
bool agreed_once(const Args& args, bool recursive) {
  const size_t n = args.operands.size();
  if (args.last_of({'f', 'i', 'I'}) != 'I' || (n <= 3 && !recursive)) return true;
  return ask("remove " + std::to_string(n) + (n == 1 ? " argument" : " arguments") +
             (recursive ? " recursively?" : "?"));
}

int run_rm(Session& s, const Command& c, const Args& args) {
  const bool recursive = args.has('r') || args.has('R');
  // As rm: the last of -f, -i and -I decides, -f's ignoring of missing files included.
  const bool force = args.last_of({'f', 'i', 'I'}) == 'f';
  const bool verbose = args.has('v');
  const bool interactive = args.last_of({'f', 'i', 'I'}) == 'i';
  if (args.operands.empty() && !force) return usage_error(c, "missing operand");
  if (s.stdin_taken && args.last_of({'f', 'i', 'I'}) != 'f' && (args.has('i') || args.has('I'))) {
    return complain("rm: standard input holds the batch, so -i and -I have no answers there");
  }
  if (!agreed_once(args, recursive)) return 0;
  ProgressReport progress(!args.has('q') && args.operands.size() > 1, "rm", args.operands.size());
  int status = 0;
  for (const auto& given : args.operands) {
    const std::string path = walked_name(given);
    progress.at(path);
    StatReply st = s.helper->lstat(path);
    // "LINK/" that leads to no directory: rm's removal says "Not a directory"; with -i, rm
    // looks at it first to ask, and says why that look failed.
    if (st.result != 0 && !interactive && through_final_link(*s.helper, path)) {
      st.error = ENOTDIR;
    }
    if (st.result != 0) {
      if (!(force && (st.error == ENOENT || st.error == ENOTDIR)))  // rm -f FILE/: nothing there
        status = complain("cannot remove " + quote(path), st.error);
      continue;
    }
    const bool dir = S_ISDIR(st.st.st_mode);
    if (dir && recursive && is_dot_or_dot_dot(path)) {
      status = complain("refusing to remove '.' or '..' directory: skipping " + quote(path));
      continue;
    }
    if (dir && recursive && !args.has(kNoPreserveRoot)) {
      if (StatReply root = s.helper->stat("/"); root.result == 0 && same_file(root.st, st.st)) {
        complain("it is dangerous to operate recursively on " + quote(path) +
                 (path == "/" ? "" : " (same as '/')"));
        status = complain("use --no-preserve-root to override this failsafe");
        continue;
      }
    }
    if (dir && recursive && through_final_link(*s.helper, path)) {
      status = complain("cannot remove " + quote(path) +
                        ": it is a symbolic link to a directory, and rm -r follows no link "
                        "(name the link without the final slash to remove the link itself)");
      continue;
    }
    if (dir && recursive && (verbose || interactive)) {
      if (remove_one_by_one(s, path, st.st, {verbose, interactive}, progress) != 0) status = 1;
      continue;
    }
    if (interactive && (!dir || args.has('d')) && !(dir && !empty_directory(*s.helper, path)) &&
        !ask("remove " + asked_type_words(s, st.st) + " " + quote(path) + "?")) {
      continue;
    }
    // rm -d looks into a directory first: one that holds something (or cannot be listed) is
    // "not empty", and an empty "." or ".." is refused as rm -r refuses it.
    const int entries = dir && !recursive && args.has('d') ? count_entries(*s.helper, path) : 0;
    if (entries == 0 && dir && !recursive && args.has('d') && is_dot_or_dot_dot(path)) {
      status = complain("refusing to remove '.' or '..' directory: skipping " + quote(path));
      continue;
    }
    Status r = !dir            ? s.helper->unlink(path)
               : recursive     ? s.helper->rmdir_tree(path)
               : entries != 0  ? Status{-1, ENOTEMPTY}
               : args.has('d') ? s.helper->rmdir(path)
                               : Status{-1, EISDIR};
    if (r.result == 0) {
      progress.done(1, dir ? 0 : static_cast<uint64_t>(st.st.st_size));
      if (verbose) {
        clear_progress_line();
        std::printf(dir ? "removed directory %s\n" : "removed %s\n", quote(path).c_str());
      }
      continue;
    }
    if (dir && recursive ? finish_tree(*s.helper, path, st.st) != 0
                         : complain("cannot remove " + quote(path), r.error) != 0) {
      status = 1;
    }
  }
  return status;
}

constexpr OptionSpec kRmOptions[] = {
    {'f', "force", nullptr, "ignore missing files; no failure without operands"},
    {'r', "recursive", nullptr, "remove directories and everything below them"},
    {'R', nullptr, nullptr, "the same as -r"},
    {'d', "dir", nullptr, "remove empty directories"},
    {'i', nullptr, nullptr,
     "ask before each removal (with -r, before entering each directory too)"},
    {'I', nullptr, nullptr, "ask once before removing more than three FILEs, or recursively"},
    {kNoPreserveRoot, "no-preserve-root", nullptr, "do not treat '/' specially", nullptr, true},
    {'q', "no-progress", nullptr, "show no progress, also on a terminal"},
    {'v', "verbose", nullptr,
     "name each file as it is removed (with -r, each entry, removed on its own through the "
     "folder that holds it)"},
};

}  // namespace

const Command rm_command = {
    "rm",
    "[OPTION]... [FILE]...",
    "Remove each FILE (directories only with -r or -d).",
    kRmOptions,
    "'.' and '..' are refused, and so is '/' with -r. A directory is removed with what is below\n"
    "it without ever following a symbolic link.\n",
    1,
    run_rm};

}  // namespace zfa::cli
