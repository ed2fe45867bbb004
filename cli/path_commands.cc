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
#include "quote.h"
#include "remove.h"
#include "stream.h"

namespace zfa::cli {
namespace {

constexpr int kNoPreserveRoot = 400;
constexpr int kPreserveRoot = 403;

// chmod -R --preserve-root: the refusal of a directory that is the root, whatever name it goes
// by, in rm's words. True after the two lines that say so.
bool refused_as_root(Helper& helper, const std::string& path, const struct stat& seen) {
  StatReply root = helper.stat("/");
  if (root.result != 0 || !same_file(root.st, seen)) return false;
  complain("it is dangerous to operate recursively on " + quote(path) +
           (path == "/" ? "" : " (same as '/')"));
  complain("use --no-preserve-root to override this failsafe");
  return true;
}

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

bool is_dot_or_dot_dot(const std::string& path) {
  std::string last = base_name(path);
  return last == "." || last == "..";
}

// One directory of rm -r's walk past a failure: where it is, what it was when seen through the
// level above, and its entries as listed.
struct Level {
  std::string path;
  struct stat seen;
  std::vector<std::string> names;
  bool listed = false;
  size_t next = 0;
  bool failed = false;     // something below could not be removed, and was named
  std::string done_child;  // a subdirectory whose walk ended, to be removed here
  bool done_child_failed = false;
  int done_child_unread = 0;  // why it could not be held or listed, if so
  int unread = 0;             // why this level could not be held or listed, if so
};

// Failures of the walk as a whole, not of one entry: descending would only meet them again.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENAMETOOLONG || error == ENOMEM;
}

// Holds `level` as the helper's folder (and lists it the first time); "" or why not.
std::string hold_level(Helper& helper, Level& level, int32_t& fd) {
  Held held = hold_folder(helper, level.path, &level.seen);
  if (held.result < 0) {
    if (!held.replaced) level.unread = held.error;
    return held.replaced ? "it was replaced while being removed" : std::strerror(held.error);
  }
  fd = held.fd();
  if (level.listed) return "";
  level.listed = true;
  ListReply list = helper.list_directory(descriptor_name(fd));
  if (list.result < 0 && list.names.empty()) {
    helper.close();
    level.unread = list.error;
    return std::strerror(list.error);
  }
  for (auto& name : list.names)
    if (name != "." && name != "..") level.names.push_back(std::move(name));
  return "";
}

// One entry of the held folder `fd`: a subtree goes to REQ_RMDIR_TREE, anything else to
// REQ_UNLINK, both by the folder's name for it. True when the walk must descend into it (`st`
// is then what it is).
bool remove_entry(Helper& helper, int32_t fd, Level& level, const std::string& name,
                  struct stat& st) {
  StatReply e = helper.lstat(query_entry_name(helper, fd, name));
  Status r = e.result != 0            ? Status{e.result, e.error}
             : !S_ISDIR(e.st.st_mode) ? helper.unlink(entry_name(fd, name))
                                      : helper.rmdir_tree(entry_name(fd, name));
  if (r.result == 0 || r.error == ENOENT) return false;
  if (e.result == 0 && S_ISDIR(e.st.st_mode) && !out_of_resources(r.error)) {
    st = e.st;
    return true;
  }
  complain("cannot remove " + quote(inside(level.path, name)), r.error);
  level.failed = true;
  return false;
}

// rm -r of a directory whose REQ_RMDIR_TREE failed (the tree changed while it ran, an entry may
// not be removed, descriptors ran out): one more REQ_RMDIR_TREE, then, as rm -r goes on past a
// failure, each entry on its own through the folder that holds it. Every level is held as a
// folder, never through a link, and accepted only when it is the directory seen through the
// level above; it is held again by its whole name, and checked the same way, after a level
// below it is done. So nothing below the operand is removed by a name that another user could
// swap. Returns 1 after a failure, which is named, else 0.
int finish_tree(Helper& helper, const std::string& top, const struct stat& seen) {
  Status again = helper.rmdir_tree(top);
  if (again.result == 0) return 0;
  if (again.error == ENOENT && helper.lstat(top).error == ENOENT) return 0;  // gone all the same
  if (!kDescriptorNames || out_of_resources(again.error)) {
    return complain("cannot remove " + quote(top), again.error);
  }
  std::vector<Level> levels;
  levels.emplace_back();
  levels.back().path = top;
  levels.back().seen = seen;
  bool failed = false;
  while (!levels.empty()) {
    Level& level = levels.back();
    int32_t fd = -1;
    if (std::string why = hold_level(helper, level, fd); !why.empty()) {
      // As rm, a directory it cannot read is removed all the same if it can be; the failure
      // named is then the removal's, unless the directory holds something.
      if (level.unread != 0 && levels.size() > 1) {
        Level& parent = levels[levels.size() - 2];
        parent.done_child = base_name(level.path);
        parent.done_child_failed = false;
        parent.done_child_unread = level.unread;
        levels.pop_back();
        continue;
      }
      failed = complain("cannot remove " + quote(level.path) + ": " + why) != 0;
      levels.pop_back();
      if (!levels.empty()) levels.back().failed = true;
      continue;
    }
    if (!level.done_child.empty()) {
      Status r = helper.rmdir(entry_name(fd, level.done_child));
      const bool holds_something = r.error == ENOTEMPTY || r.error == EEXIST;
      if (r.result != 0 && !level.done_child_failed) {
        complain(
            "cannot remove " + quote(inside(level.path, level.done_child)),
            level.done_child_unread != 0 && holds_something ? level.done_child_unread : r.error);
      }
      level.done_child_unread = 0;
      level.failed = level.failed || level.done_child_failed || r.result != 0;
      level.done_child.clear();
    }
    struct stat st;
    std::string below;
    while (below.empty() && level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      if (remove_entry(helper, fd, level, name, st)) below = name;
    }
    helper.close();
    if (!below.empty()) {
      const std::string path = inside(level.path, below);
      levels.emplace_back();
      levels.back().path = path;
      levels.back().seen = st;
      continue;
    }
    // Every entry was tried: the level goes next, by its parent's name for it.
    Level done = std::move(level);
    levels.pop_back();
    failed = failed || done.failed;
    if (!levels.empty()) {
      levels.back().done_child = base_name(done.path);
      levels.back().done_child_failed = done.failed;
    } else if (Status r = helper.rmdir(top); r.result != 0 && !done.failed) {
      failed = complain("cannot remove " + quote(top), r.error) != 0;
    }
  }
  return failed ? 1 : 0;
}

// "LINK/" where LINK is a symbolic link names the directory it points to; rm -r enters no
// directory through a link.
bool through_final_link(Helper& helper, const std::string& path) {
  if (!path.ends_with('/')) return false;
  StatReply link = helper.lstat(without_final_slashes(path));
  return link.result == 0 && S_ISLNK(link.st.st_mode);
}

// Whether the directory `name` has no entries; false when it cannot be listed, so that rm -i
// asks to descend into it, as rm does.
bool empty_directory(Helper& helper, const std::string& name) {
  ListReply list = helper.list_directory(name);
  if (list.result < 0) return false;
  return std::all_of(list.names.begin(), list.names.end(),
                     [](const std::string& n) { return n == "." || n == ".."; });
}

// How rm removes a tree entry by entry: naming each removal (-v), asking before each (-i).
struct OneByOne {
  bool verbose = false;
  bool interactive = false;
};

// What rm -i calls an entry in its question: "write-protected regular file" where the user the
// commands run as may not write it (a link is never write-protected), from its mode bits and the
// user's groups; the super-user may write everything.
std::string asked_type_words(const Session& s, const struct stat& st) {
  const uid_t uid = s.uid != 0 ? s.uid : geteuid();
  const gid_t gid = s.gid != 0 ? s.gid : getegid();
  bool writable = uid == 0 || S_ISLNK(st.st_mode);
  if (!writable && st.st_uid == uid) {
    writable = (st.st_mode & S_IWUSR) != 0;
  } else if (!writable) {
    std::vector<gid_t> groups(NGROUPS_MAX + 1);
    int n = 0;
    if (s.uid != 0) {
      const struct passwd* pw = getpwuid(uid);
      n = static_cast<int>(groups.size());
      if (pw == nullptr || getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0) n = 0;
    } else {
      n = getgroups(static_cast<int>(groups.size()), groups.data());
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    groups.push_back(gid);
    const bool member = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    writable = (st.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
  }
  return std::string(writable ? "" : "write-protected ") + file_type_words(st);
}

// rm -rv and rm -ri: each entry removed on its own, after what is below it, named and asked for
// as it goes. The walk (the library's, on a helper of its own) lists each directory through the
// folder it holds; each removal goes through the folder that the session's helper holds, opened
// without following a link and checked to be the directory the walk saw, the entry named
// /proc/self/fd/N/NAME. Nothing is removed by a longer name than the operand. A directory with
// an entry that could not be removed (or that the user kept) stays, and is neither asked for nor
// named again, as rm does. 1 after a failure.
int remove_one_by_one(Session& s, const std::string& top, const struct stat& seen,
                      const OneByOne& way, ProgressReport& progress) {
  struct Dir {
    std::string path;
    struct stat st;
    bool failed = false;
  };
  std::vector<Dir> dirs;  // the directories being walked, the operand first
  std::string held_path;
  int32_t held = -1;
  int status = 0;
  // The folder `d` as the helper's current file; "" or why not.
  auto hold = [&](const Dir& d) -> std::string {
    if (held >= 0 && held_path == d.path) return "";
    held = -1;
    Held h = hold_folder(*s.helper, d.path, &d.st);
    if (h.result < 0)
      return h.replaced ? "it was replaced while being removed" : std::strerror(h.error);
    held = h.fd();
    held_path = d.path;
    return "";
  };
  auto removed = [&](const std::string& path, bool dir) {
    if (!way.verbose) return;
    clear_progress_line();
    std::printf(dir ? "removed directory %s\n" : "removed %s\n", quote(path).c_str());
  };
  auto remove_below = [&](Dir& parent, const std::string& path, bool dir) {
    std::string why = hold(parent);
    if (why.empty()) {
      const std::string name = entry_name(held, base_name(path));
      Status r = dir ? s.helper->rmdir(name) : s.helper->unlink(name);
      if (r.result == 0) return removed(path, dir);
      why = std::strerror(r.error);
    }
    status = complain("cannot remove " + quote(path) + ": " + why);
    parent.failed = true;
  };
  auto remove_top = [&] {
    held = -1;
    if (Status r = s.helper->rmdir(top); r.result != 0) {
      status = complain("cannot remove " + quote(top), r.error);
    } else {
      removed(top, true);
    }
  };
  // The user's answer to "remove ...?" or "descend into ...?". As rm: a directory not entered
  // keeps the directories above it (none of them is asked for); other answers of no leave it to
  // their removal to fail.
  auto agreed = [&](const std::string& question, bool keeps_parents) {
    if (!way.interactive || ask(question + "?")) return true;
    if (keeps_parents && !dirs.empty()) dirs.back().failed = true;
    return false;
  };
  // rm -ri asks once for an empty directory, and removes it then.
  auto empty_at = [&](const WalkEntry& e) {
    if (!way.interactive) return false;
    if (e.depth == 0) return empty_directory(*s.helper, top);
    return hold(dirs.back()).empty() &&
           empty_directory(*s.helper, entry_name(held, base_name(e.path)));
  };
  WalkOptions options;
  options.after_directories = true;
  s.helper->walk(
      top,
      [&](const WalkEntry& e) {
        if (e.visit == WalkEntry::Visit::unreadable) {
          status = complain("cannot remove " + quote(e.path),
                            e.changed || e.loop ? EAGAIN : e.failure.error);
          if (!dirs.empty()) dirs.back().failed = true;
          return WalkAction::go_on;
        }
        if (!e.status.ok()) return WalkAction::skip;  // gone meanwhile
        if (e.depth == 0 && !same_file(e.status.st, seen)) {
          status =
              complain("cannot remove " + quote(top) + ": it was replaced while being removed");
          return WalkAction::stop;
        }
        progress.at(e.path);
        const bool dir = S_ISDIR(e.status.st.st_mode);
        if (e.visit == WalkEntry::Visit::before && dir) {
          if (empty_at(e)) {
            if (agreed("remove directory " + quote(e.path), true)) {
              e.depth == 0 ? remove_top() : remove_below(dirs.back(), e.path, true);
            }
            return output_written() ? WalkAction::skip : WalkAction::stop;
          }
          if (!agreed("descend into directory " + quote(e.path), true)) return WalkAction::skip;
          dirs.push_back({e.path, e.status.st});
          return WalkAction::go_on;
        }
        progress.done(1, dir ? 0 : static_cast<uint64_t>(e.status.st.st_size));
        if (e.visit == WalkEntry::Visit::after) {
          Dir done = std::move(dirs.back());
          dirs.pop_back();
          if (done.failed) {
            if (!dirs.empty()) dirs.back().failed = true;
          } else if (agreed("remove directory " + quote(done.path), false)) {
            dirs.empty() ? remove_top() : remove_below(dirs.back(), done.path, true);
          }
          return WalkAction::go_on;
        }
        if (agreed("remove " + asked_type_words(s, e.status.st) + " " + quote(e.path), false)) {
          remove_below(dirs.back(), e.path, false);
        }
        return output_written() ? WalkAction::go_on : WalkAction::stop;
      },
      options);
  if (held >= 0) s.helper->close();
  return status;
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

// mkdir's row stands among these until rm, after it in help, has a file of its own.
const Command kPathCommands[] = {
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
    mkdir_command,
    {"rm", "[OPTION]... [FILE]...", "Remove each FILE (directories only with -r or -d).",
     kRmOptions,
     "'.' and '..' are refused, and so is '/' with -r. A directory is removed with what is below\n"
     "it without ever following a symbolic link.\n",
     1, run_rm},
};

}  // namespace

std::span<const Command> path_commands() {
  return kPathCommands;
}

}  // namespace zfa::cli
