// SPDX-License-Identifier: MIT
// Path subcommands of zfa: stat, ln, readlink, chmod, mv, mkdir, rm, rmdir. Options, output,
// messages and exit statuses follow the coreutils programs of the same names.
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
#include <string>
#include <vector>

#include "anchored.h"
#include "cli.h"
#include "commands.h"
#include "modes.h"
#include "names.h"
#include "progress.h"
#include "quote.h"
#include "remove.h"

namespace zfa::cli {
namespace {

constexpr int kNoPreserveRoot = 400;
constexpr int kPreserveRoot = 403;

// "0644 (rw-r--r--)": a mode as chmod -v shows it.
std::string mode_words(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return std::string(octal) + " (" + symbolic_mode(mode).substr(1) + ")";
}

constexpr int kReference = 401;
// chmod's --no-progress has no short form: chmod -q is an invalid option, as in chmod.
constexpr int kNoProgress = 404;

// One FILE for chmod, held as chmod finds it (through a link, as chmod follows one named on its
// command line, where `follow`; else the entry itself) and accepted only when it is the file
// that `seen` shows. Its status is the held file's own, so that a new mode is computed from
// what the file has now. "" or why not.
std::string hold_for_mode(Helper& helper, const std::string& path, const struct stat& seen,
                          bool follow, Held& held) {
#if defined(O_PATH)
  held = follow ? open_checked(helper, path, O_PATH, &seen) : hold_object(helper, path, 0, &seen);
#else
  static_cast<Status&>(held) = {-1, kNoAnchoredForm};
#endif
  if (held.replaced) return "it was replaced after it was looked at";
  if (held.result < 0 && held.error == kNoAnchoredForm) {
    return "this system cannot change a mode other than by name";
  }
  return held.result < 0 ? std::strerror(held.error) : "";
}

int run_chmod(Session& s, const Command& c, const Args& args) {
  const std::string* reference = args.value(kReference);
  if (args.operands.empty()) return usage_error(c, "missing operand");
  const std::string text = reference != nullptr ? std::string() : args.operands[0];
  if (args.operands.size() < 2 && reference == nullptr) {
    return usage_error(c, "missing operand after " + quote_text(text));
  }
  uint16_t probe;
  if (reference == nullptr && !apply_mode(text, 0, false, 0, probe)) {
    return usage_error(c, "invalid mode: " + quote_text(text));
  }
  std::optional<mode_t> referenced;
  if (reference != nullptr) {
    StatReply r = s.helper->stat(*reference);
    if (r.result != 0) return complain("failed to get attributes of " + quote(*reference), r.error);
    referenced = r.st.st_mode & 07777;
  }
  const int verbosity = args.last_of({'v', 'c'});  // -v every file, -c the changed ones
  const bool quiet = args.has('f');
  const bool recursive = args.has('R');
  const bool preserve_root = args.last_of({kPreserveRoot, kNoPreserveRoot}) == kPreserveRoot;
  int status = 0;
  // One file, its new mode computed from `seen`; held through a link only when `follow`.
  auto change = [&](const std::string& path, const struct stat& seen, bool follow) {
    Held held;
    std::string why = hold_for_mode(*s.helper, path, seen, follow, held);
    const mode_t old = why.empty() ? held.st.st_mode : seen.st_mode;
    const bool dir = S_ISDIR(old);
    uint16_t mode = 0, naive = 0;
    if (referenced) {
      mode = naive = static_cast<uint16_t>(*referenced);
    } else {
      apply_mode(text, old, dir, s.umask, mode);
      apply_mode(text, old, dir, 0, naive);
    }
    const mode_t shown_new = (old & ~static_cast<mode_t>(07777)) | mode;
    if (why.empty()) {
      const Status r = change_mode_held(*s.helper, held, mode);
      if (r.result != 0) why = std::strerror(r.error);
      // Held files are not closed one by one: the next one held takes this one's place, and
      // the last is closed once the command's operands are done.
    }
    if (!why.empty()) {
      if (!quiet) complain("changing permissions of " + quote(path) + ": " + why);
      if (verbosity == 'v') {
        std::printf("failed to change mode of %s from %s to %s\n", quote(path).c_str(),
                    mode_words(old).c_str(), mode_words(shown_new).c_str());
      }
      status = 1;
      return;
    }
    const bool changed = (old & 07777) != mode;
    if (verbosity == 'v' || (verbosity == 'c' && changed)) {
      if (changed) {
        std::printf("mode of %s changed from %s to %s\n", quote(path).c_str(),
                    mode_words(old).c_str(), mode_words(shown_new).c_str());
      } else {
        std::printf("mode of %s retained as %s\n", quote(path).c_str(), mode_words(old).c_str());
      }
    }
    // A MODE that stands where an option could (-w) may not mean what the umask makes of it:
    // as chmod, say so when the umask kept back bits that the MODE read without it would clear.
    if (text.starts_with('-') && (mode & ~naive) != 0) {
      status = complain(quote(path, false) + ": new permissions are " +
                        symbolic_mode(shown_new).substr(1) + ", not " +
                        symbolic_mode((old & ~static_cast<mode_t>(07777)) | naive).substr(1));
    }
  };
  // -R: the tree below a directory FILE, by the library's walk, which follows no link below the
  // FILE and lists each directory through the folder it holds. Each entry is changed through
  // itself, held without following a link and checked to be what the walk saw; a symbolic link
  // is left as it is, as chmod leaves it.
  // Files changed below the FILEs that -R walks, on a terminal once it takes long.
  ProgressReport progress(recursive && !args.has(kNoProgress), "chmod");
  auto change_tree = [&](const std::string& top) {
    WalkOptions options;
    options.follow = WalkOptions::Follow::root;
    s.helper->walk(
        top,
        [&](const WalkEntry& e) {
          if (e.visit == WalkEntry::Visit::unreadable) {
            if (!quiet) {
              complain("cannot read directory " + quote(e.path),
                       e.changed || e.loop ? EAGAIN : e.failure.error);
            }
            // As chmod -v says of what it could not reach, after what it did to it.
            if (verbosity == 'v') std::printf("%s could not be accessed\n", quote(e.path).c_str());
            status = 1;
            return WalkAction::go_on;
          }
          if (!e.status.ok()) {
            if (!quiet) complain("cannot access " + quote(e.path), e.status.error);
            if (verbosity == 'v') std::printf("%s could not be accessed\n", quote(e.path).c_str());
            status = 1;
            return WalkAction::skip;
          }
          if (S_ISLNK(e.status.st.st_mode)) {
            if (verbosity == 'v') {
              std::printf("neither symbolic link %s nor referent has been changed\n",
                          quote(e.path).c_str());
            }
            return WalkAction::go_on;
          }
          // The walk queried a directory's entries when it listed them; the mode is computed
          // from the held file's own status, which shows a change made since through another
          // name of the file.
          progress.at(e.path);
          change(e.path, e.status.st, e.depth == 0);
          progress.done(1);
          return output_written() ? WalkAction::go_on : WalkAction::stop;
        },
        options);
  };
  for (size_t i = reference != nullptr ? 0 : 1; i < args.operands.size(); ++i) {
    const std::string path = walked_name(args.operands[i]);
    StatReply st = s.helper->stat(path);
    if (st.result != 0) {
      StatReply link = st.error == ENOENT ? s.helper->lstat(path) : st;
      if (!quiet) {
        link.result == 0 && S_ISLNK(link.st.st_mode)
            ? complain("cannot operate on dangling symlink " + quote(path))
            : complain("cannot access " + quote(path), st.error);
      }
      if (verbosity == 'v') std::printf("%s could not be accessed\n", quote(path).c_str());
      status = 1;
      continue;
    }
    if (recursive && S_ISDIR(st.st.st_mode)) {
      if (preserve_root && refused_as_root(*s.helper, path, st.st)) {
        status = 1;
        continue;
      }
      change_tree(path);
      continue;
    }
    change(path, st.st, true);
  }
  s.helper->close();  // the last file held, if any
  return status;
}

// Opens the source of a move to another file system in `reader`, as mv opens it: without
// following a link, and accepted only when it is the regular file looked at (`seen`). "" or why
// not; `opened` is what was opened.
std::string open_source(Helper& reader, const std::string& from, const struct stat& seen,
                        struct stat& opened) {
  Held in = open_checked(reader, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, &seen);
  if (in.replaced || (in.result >= 0 && !S_ISREG(in.st.st_mode))) {
    if (in.result >= 0) reader.close();
    return "it was replaced after it was looked at";
  }
  if (in.result < 0) return std::strerror(in.error);
  opened = in.st;
  return "";
}

// A regular file moved to another file system: copied there anew, then renamed over `to`. The
// source is held open by a second helper (checked to be the file looked at); the copy is
// created exclusively under a fresh name beside `to`, by REQ_MKSTEMP with its mode, and filled
// through its descriptor. The only request that names it later is the rename. Set-id bits go
// when the owner or group changes; where they stay, they are set through the descriptor.
Status copy_across(Session& s, const std::string& from, const std::string& to,
                   const struct stat& seen, std::string& fresh, std::string& why) {
  std::optional<Helper> reader = second_helper(s);
  if (!reader) return {-1, EPERM};
  struct ReaderDone {
    std::optional<Helper>& helper;
    ~ReaderDone() { unwatch_helper(helper->pid()); }
  } reader_done{reader};
  struct stat opened {};
  if (why = open_source(*reader, from, seen, opened); !why.empty()) return {-1, 0};
  const mode_t mode = opened.st_mode & 07777;
  DataReply made = s.helper->mkstemp(directory_part(to) + ".zfa.XXXXXX",
                                     static_cast<uint16_t>(mode & ~(S_ISUID | S_ISGID)));
  if (made.result < 0) return made;
  fresh = made.data;
  Status r = made;
  StatReply copy = s.helper->fstat();
  if (copy.result != 0) r = copy;
  mode_t keep = mode;
  if (copy.st.st_uid != opened.st_uid) keep &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (copy.st.st_gid != opened.st_gid) keep &= ~static_cast<mode_t>(S_ISGID);
  if (r.result >= 0 && (keep & (S_ISUID | S_ISGID)) != 0) {
    r = kDescriptorNames
            ? s.helper->chmod(descriptor_name(made.result), static_cast<uint16_t>(keep))
            : Status{-1, kNoAnchoredForm};
    if (r.error == kNoAnchoredForm) why = "this system cannot keep its set-id bits safely";
  }
  if (r.result >= 0) r = stream_between(*reader, *s.helper);
  reader->close();
  Status closed = s.helper->close();
  return r.result < 0 ? r : closed;
}

// Takes `fresh` (made beside `to`) over `to`, then removes `from`; `fresh` goes on a failure.
Status finish_move(Session& s, const std::string& fresh, const std::string& from,
                   const std::string& to, Status r, std::string& why) {
  if (r.result >= 0) r = s.helper->rename(fresh, to);
  if (r.result != 0) {
    if (!fresh.empty()) s.helper->unlink(fresh);
    return r;
  }
  r = s.helper->unlink(from);
  if (r.result != 0) why = "copied, but cannot remove " + quote(from);
  return r;
}

// What rename cannot take to another file system is made there anew under a fresh name beside
// the destination and renamed over it, as mv replaces a destination (its other links keep their
// bytes, a link there is not followed); then the source is removed. A regular file is copied
// with its mode, less the set-id bits of an owner or group that the copy does not keep; a
// symbolic link is made again; other types are refused.
Status move_across(Session& s, const std::string& from, const std::string& to,
                   const struct stat& st, std::string& why) {
  std::string fresh;
  if (S_ISLNK(st.st_mode)) {
    DataReply target = s.helper->readlink(from);
    if (target.result < 0) return target;
    Status r = make_beside(
        to, [&](const std::string& name) { return s.helper->symlink(target.data, name); }, fresh);
    if (r.result != 0) return r;
    return finish_move(s, fresh, from, to, r, why);
  }
  if (S_ISDIR(st.st_mode)) {
    why =
        "a directory is not moved to another file system, as the helper cannot keep the "
        "owners and times of what is in it";
    return {-1, EXDEV};
  }
  if (!S_ISREG(st.st_mode)) {
    why = "only regular files and symbolic links are moved to another file system";
    return {-1, EXDEV};
  }
  Status r = copy_across(s, from, to, st, fresh, why);
  if (!why.empty() && fresh.empty()) return r;
  return finish_move(s, fresh, from, to, why.empty() ? r : Status{-1, r.error}, why);
}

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

int run_mv(Session& s, const Command& c, const Args& given) {
  Args args = given;
  if (int rc = take_target_directory(s, c, args); rc >= 0) return rc;
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.operands.size() == 1) {
    return usage_error(c, "missing destination file operand after " + quote(args.operands[0]));
  }
  const size_t sources = args.operands.size() - 1;
  std::vector<std::string> targets = destinations(s, c, args, sources);
  if (targets.empty()) return 1;
  // Of -f and -n, the last counts, as in mv.
  const bool no_clobber = args.last_of({'f', 'n'}) == 'n';
  int status = 0;
  for (size_t i = 0; i < sources; ++i) {
    const std::string& from = args.operands[i];
    const std::string& to = targets[i];
    // -n: mv renames without replacing, and the system answers that the destination is there
    // before it looks at anything else of the source than its being there ("f/ g", "d g").
    if (no_clobber && renamed_entry(from) && renamed_entry(to) &&
        s.helper->lstat(without_final_slashes(from)).ok() &&
        s.helper->lstat(without_final_slashes(to)).ok()) {
      continue;
    }
    StatReply st = s.helper->lstat(from);
    if (st.result != 0) {
      status = complain("cannot stat " + quote(from), st.error);
      continue;
    }
    StatReply dst = s.helper->lstat(to);
    if (dst.result == 0 && no_clobber) continue;
    if (dst.result == 0 &&
        (same_file(st.st, dst.st) || link_onto_its_file(*s.helper, from, st.st, to, dst.st))) {
      status = complain(quote(from) + " and " + quote(to) + " are the same file");
      continue;
    } else if (dst.result != 0 && dst.error != ENOENT) {  // "FILE/x", or a folder out of reach
      status = complain("cannot stat " + quote(to), dst.error);
      continue;
    } else if (dst.result == 0 && S_ISDIR(dst.st.st_mode) && !S_ISDIR(st.st.st_mode)) {
      status = complain("cannot overwrite directory " + quote(to) + " with non-directory");
      continue;
    } else if (dst.result == 0 && !S_ISDIR(dst.st.st_mode) && S_ISDIR(st.st.st_mode)) {
      status = complain("cannot overwrite non-directory " + quote(to) + " with directory " +
                        quote(from));
      continue;
    }
    Status r = s.helper->rename(from, to);
    std::string why;
    const bool across = r.result != 0 && r.error == EXDEV;
    if (across) r = move_across(s, from, to, st.st, why);
    if (r.result == 0) {
      if (args.has('v') && across) {
        std::printf("copied %s -> %s\nremoved %s\n", quote(from).c_str(), quote(to).c_str(),
                    quote(from).c_str());
      } else if (args.has('v')) {
        std::printf("renamed %s -> %s\n", quote(from).c_str(), quote(to).c_str());
      }
      continue;
    }
    if (r.error == EINVAL && S_ISDIR(st.st.st_mode)) {
      status =
          complain("cannot move " + quote(from) + " to a subdirectory of itself, " + quote(to));
      continue;
    }
    std::string head = "cannot move " + quote(from) + " to " + quote(to);
    status = why.empty() ? complain(head, r.error) : complain(head + ": " + why, r.error);
  }
  return status;
}

constexpr OptionSpec kChmodOptions[] = {
    {'c', "changes", nullptr, "like verbose but report only when a change is made"},
    {'f', "silent", nullptr, "suppress most error messages"},
    {'f', "quiet", nullptr, "the same as --silent"},
    {'v', "verbose", nullptr, "output a diagnostic for every file processed"},
    file_option({kReference, "reference", "RFILE", "use RFILE's mode instead of MODE"}),
    {'R', "recursive", nullptr,
     "change the files and directories below each directory FILE too, following no symbolic "
     "link below it"},
    {kPreserveRoot, "preserve-root", nullptr, "with -R, refuse a FILE that is '/'"},
    {kNoPreserveRoot, "no-preserve-root", nullptr, "do not treat '/' specially (the default)"},
    {kNoProgress, "no-progress", nullptr, "show no progress of -R, also on a terminal"},
};
constexpr OptionSpec kMvOptions[] = {
    {'f', "force", nullptr, "overwrite an existing DEST (the default; cancels an earlier -n)"},
    {'n', "no-clobber", nullptr, "do not overwrite an existing DEST"},
    file_option({'t', "target-directory", "DIRECTORY", "move every SOURCE into DIRECTORY"}),
    {'T', "no-target-directory", nullptr, "treat DEST as a plain name, never as a directory"},
    {'v', "verbose", nullptr, "say what is renamed, or copied and removed"},
};
// The long options of chmod, in the order of its own table.
constexpr const char* kChmodNames =
    "changes recursive no-preserve-root preserve-root quiet reference silent verbose help version";
bool chmod_operand(std::string_view word, const Args&) {
  return is_chmod_mode_word(word);
}

// MODE names no file; RFILE, given with --reference, stands in its place.
void chmod_files(const std::string& dir, Args& args) {
  for (size_t i = args.has(kReference) ? 0 : 1; i < args.operands.size(); ++i)
    in_folder(dir, args.operands[i]);
}

constexpr Command kPathCommands[] = {
    {"chmod", "[OPTION]... MODE FILE...\n   or: zfa chmod [OPTION]... --reference=RFILE FILE...",
     "Change the mode of each FILE to MODE, or to RFILE's.", kChmodOptions,
     "MODE is octal (755) or symbolic as chmod takes it: [ugoa]*([-+=]([rwxXst]*|[ugo]))+,\n"
     "several joined by ','; a MODE such as -w stands where an option could. Where no class is\n"
     "named, the umask keeps its bits back, and chmod says so when that changed the result.\n",
     1, run_chmod, kChmodNames, chmod_operand, 0, nullptr, chmod_files},
    {"mv", "[OPTION]... SOURCE... DEST", "Rename SOURCE to DEST, or move SOURCEs into DEST.",
     kMvOptions,
     "A regular file that cannot be renamed to another file system is copied there and then\n"
     "removed; only its bytes and mode are carried over, and the copy belongs to the user and\n"
     "group in force (set-id bits go when the owner or group changes). A symbolic link is made\n"
     "again there. Other files are not moved across file systems.\n",
     1, run_mv, nullptr, nullptr, 't', kTwoTargets},
};

}  // namespace

std::span<const Command> path_commands() {
  return kPathCommands;
}

}  // namespace zfa::cli
