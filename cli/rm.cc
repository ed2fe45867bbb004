// SPDX-License-Identifier: MIT
// zfa rm: files and trees removed, with rm's options, messages and exit statuses.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"
#include "remove.h"
#include "stream.h"

namespace zfa::cli {
namespace {

constexpr int kNoPreserveRoot = 400;

// rm's options, read once before any file is looked at.
struct RmOptions {
  // As rm: the last of -f, -i and -I decides, -f's ignoring of missing files included.
  bool force = false;
  bool interactive = false;  // -i: a question before each removal
  bool ask_once = false;     // -I
  bool recursive = false;
  bool dirs = false;  // -d
  bool verbose = false;
  bool preserve_root = true;
  bool progress = true;
};

RmOptions rm_options(const Args& args) {
  RmOptions o;
  const int asking = args.last_of({'f', 'i', 'I'});
  o.force = asking == 'f';
  o.interactive = asking == 'i';
  o.ask_once = asking == 'I';
  o.recursive = args.has('r') || args.has('R');
  o.dirs = args.has('d');
  o.verbose = args.has('v');
  o.preserve_root = !args.has(kNoPreserveRoot);
  o.progress = !args.has('q');
  return o;
}

// -1 when rm goes on, else its status after the diagnostic.
int refused_combination(const Session& s, const Command& c, const RmOptions& o, size_t files) {
  if (files == 0 && !o.force) return usage_error(c, "missing operand");
  if (s.stdin_taken && (o.interactive || o.ask_once)) {
    return complain("rm: standard input holds the batch, so -i and -I have no answers there");
  }
  return -1;
}

// rm -I: one question before removing more than three FILEs, or any recursively.
bool agreed_once(const RmOptions& o, size_t files) {
  if (!o.ask_once || (files <= 3 && !o.recursive)) return true;
  return ask("remove " + std::to_string(files) + (files == 1 ? " argument" : " arguments") +
             (o.recursive ? " recursively?" : "?"));
}

bool is_dot_or_dot_dot(const std::string& path) {
  std::string last = base_name(path);
  return last == "." || last == "..";
}

int refused_dots(const std::string& path) {
  return complain("refusing to remove '.' or '..' directory: skipping " + quote(path));
}

// "LINK/" where LINK is a symbolic link names the directory it points to; rm -r enters no
// directory through a link.
bool through_final_link(Helper& helper, const std::string& path) {
  if (!path.ends_with('/')) return false;
  StatReply link = helper.lstat(without_final_slashes(path));
  return link.result == 0 && S_ISLNK(link.st.st_mode);
}

// A FILE gone, counted and (with -v) named. Returns 0.
int removed(const RmOptions& o, const std::string& path, const struct stat& st,
            ProgressReport& progress) {
  const bool dir = S_ISDIR(st.st_mode);
  progress.done(1, dir ? 0 : static_cast<uint64_t>(st.st_size));
  if (o.verbose) {
    clear_progress_line();
    std::printf(dir ? "removed directory %s\n" : "removed %s\n", quote(path).c_str());
  }
  return 0;
}

// rm -r of a directory FILE: by REQ_RMDIR_TREE, past a failure entry by entry, or with -v or -i
// one entry at a time. 0, or 1 after the diagnostic.
int remove_tree(Session& s, const RmOptions& o, const std::string& path, const struct stat& st,
                ProgressReport& progress) {
  if (is_dot_or_dot_dot(path)) return refused_dots(path);
  if (o.preserve_root && refused_as_root(*s.helper, path, st)) return 1;
  if (through_final_link(*s.helper, path)) {
    return complain("cannot remove " + quote(path) +
                    ": it is a symbolic link to a directory, and rm -r follows no link "
                    "(name the link without the final slash to remove the link itself)");
  }
  if (o.verbose || o.interactive) {
    return remove_one_by_one(s, path, st, {o.verbose, o.interactive}, progress) != 0 ? 1 : 0;
  }
  if (s.helper->rmdir_tree(path).result == 0) return removed(o, path, st, progress);
  return finish_tree(*s.helper, path, st) != 0 ? 1 : 0;
}

// A FILE that is no directory, or a directory without -r. 0, or 1 after the diagnostic.
int remove_single(Session& s, const RmOptions& o, const std::string& path, const struct stat& st,
                  ProgressReport& progress) {
  const bool dir = S_ISDIR(st.st_mode);
  if (o.interactive && (!dir || o.dirs) && !(dir && !empty_directory(*s.helper, path)) &&
      !ask("remove " + asked_type_words(s, st) + " " + quote(path) + "?")) {
    return 0;
  }
  // rm -d looks into a directory first: one that holds something (or cannot be listed) is
  // "not empty", and an empty "." or ".." is refused as rm -r refuses it.
  const int entries = dir && o.dirs ? count_entries(*s.helper, path) : 0;
  if (entries == 0 && dir && o.dirs && is_dot_or_dot_dot(path)) return refused_dots(path);
  Status r = !dir           ? s.helper->unlink(path)
             : entries != 0 ? Status{-1, ENOTEMPTY}
             : o.dirs       ? s.helper->rmdir(path)
                            : Status{-1, EISDIR};
  if (r.result == 0) return removed(o, path, st, progress);
  return complain("cannot remove " + quote(path), r.error);
}

// One FILE, as rm names it. 0, or 1 after the diagnostic.
int remove_operand(Session& s, const RmOptions& o, const std::string& path,
                   ProgressReport& progress) {
  progress.at(path);
  StatReply st = s.helper->lstat(path);
  // "LINK/" that leads to no directory: rm's removal says "Not a directory"; with -i, rm looks
  // at it first to ask, and says why that look failed.
  if (st.result != 0 && !o.interactive && through_final_link(*s.helper, path)) {
    st.error = ENOTDIR;
  }
  if (st.result != 0) {
    if (o.force && (st.error == ENOENT || st.error == ENOTDIR)) return 0;  // rm -f FILE/
    return complain("cannot remove " + quote(path), st.error);
  }
  if (S_ISDIR(st.st.st_mode) && o.recursive) return remove_tree(s, o, path, st.st, progress);
  return remove_single(s, o, path, st.st, progress);
}

int run_rm(Session& s, const Command& c, const Args& args) {
  const RmOptions o = rm_options(args);
  const size_t files = args.operands.size();
  if (int rc = refused_combination(s, c, o, files); rc >= 0) return rc;
  if (!agreed_once(o, files)) return 0;
  ProgressReport progress(o.progress && files > 1, "rm", files);
  int status = 0;
  for (const auto& given : args.operands)
    status |= remove_operand(s, o, walked_name(given), progress);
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
    .name = "rm",
    .usage = "[OPTION]... [FILE]...",
    .summary = "Remove each FILE (directories only with -r or -d).",
    .options = kRmOptions,
    .details =
        "'.' and '..' are refused, and so is '/' with -r. A directory is removed with what is "
        "below\n"
        "it without ever following a symbolic link.\n",
    .run = run_rm,
    .namesake_options =
        "dir force interactive one-file-system no-preserve-root preserve-root "
        "-presume-input-tty recursive verbose help version",
};

}  // namespace zfa::cli
