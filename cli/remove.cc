// SPDX-License-Identifier: MIT
#include "remove.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "anchored.h"
#include "args.h"
#include "diagnostics.h"
#include "modes.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {

int count_entries(Helper& helper, const std::string& dir) {
  ListReply listed = helper.list_directory(dir);
  if (listed.result != 0) return -1;
  return static_cast<int>(
      std::count_if(listed.names.begin(), listed.names.end(),
                    [](const std::string& n) { return n != "." && n != ".."; }));
}

bool refused_as_root(Helper& helper, const std::string& path, const struct stat& seen) {
  StatReply root = helper.stat("/");
  if (root.result != 0 || !same_file(root.st, seen)) return false;
  complain("it is dangerous to operate recursively on " + quote(path) +
           (path == "/" ? "" : " (same as '/')"));
  complain("use --no-preserve-root to override this failsafe");
  return true;
}

namespace {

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

// The walk of finish_tree past a failure: the levels from the operand down to the one being
// worked on, each held again by its whole name when a level below it is done.
class TreeFinish {
 public:
  TreeFinish(Helper& helper, const std::string& top, const struct stat& seen) : helper_(helper) {
    enter(top, seen);
  }
  // 1 after a failure, which is named, else 0.
  int run();

 private:
  void enter(std::string path, const struct stat& seen) {
    levels_.emplace_back();
    levels_.back().path = std::move(path);
    levels_.back().seen = seen;
  }
  void not_held(const std::string& why);
  void remove_done_child(Level& level, int32_t fd);
  std::string remove_entries(Level& level, int32_t fd, struct stat& st);
  void level_done();

  Helper& helper_;
  std::vector<Level> levels_;
  bool failed_ = false;
};

int TreeFinish::run() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    int32_t fd = -1;
    if (std::string why = hold_level(helper_, level, fd); !why.empty()) {
      not_held(why);
      continue;
    }
    remove_done_child(level, fd);
    struct stat st;
    const std::string below = remove_entries(level, fd, st);
    helper_.close();
    if (below.empty()) {
      level_done();
    } else {
      enter(inside(level.path, below), st);
    }
  }
  return failed_ ? 1 : 0;
}

// The level on top could not be held or listed.
void TreeFinish::not_held(const std::string& why) {
  Level& level = levels_.back();
  // As rm, a directory it cannot read is removed all the same if it can be; the failure named
  // is then the removal's, unless the directory holds something.
  if (level.unread != 0 && levels_.size() > 1) {
    Level& parent = levels_[levels_.size() - 2];
    parent.done_child = base_name(level.path);
    parent.done_child_failed = false;
    parent.done_child_unread = level.unread;
    levels_.pop_back();
    return;
  }
  failed_ = complain("cannot remove " + quote(level.path) + ": " + why) != 0;
  levels_.pop_back();
  if (!levels_.empty()) levels_.back().failed = true;
}

// The subdirectory whose walk ended, removed through the folder `fd` that holds it.
void TreeFinish::remove_done_child(Level& level, int32_t fd) {
  if (level.done_child.empty()) return;
  Status r = helper_.rmdir(entry_name(fd, level.done_child));
  const bool holds_something = r.error == ENOTEMPTY || r.error == EEXIST;
  if (r.result != 0 && !level.done_child_failed) {
    complain("cannot remove " + quote(inside(level.path, level.done_child)),
             level.done_child_unread != 0 && holds_something ? level.done_child_unread : r.error);
  }
  level.done_child_unread = 0;
  level.failed = level.failed || level.done_child_failed || r.result != 0;
  level.done_child.clear();
}

// The level's entries not yet tried, up to the first directory to descend into: its name (with
// its status in `st`), or "" when every entry was tried.
std::string TreeFinish::remove_entries(Level& level, int32_t fd, struct stat& st) {
  while (level.next < level.names.size()) {
    const std::string& name = level.names[level.next++];
    if (remove_entry(helper_, fd, level, name, st)) return name;
  }
  return "";
}

// Every entry of the level on top was tried: it goes next, by its parent's name for it.
void TreeFinish::level_done() {
  Level done = std::move(levels_.back());
  levels_.pop_back();
  failed_ = failed_ || done.failed;
  if (!levels_.empty()) {
    levels_.back().done_child = base_name(done.path);
    levels_.back().done_child_failed = done.failed;
  } else if (Status r = helper_.rmdir(done.path); r.result != 0 && !done.failed) {
    failed_ = complain("cannot remove " + quote(done.path), r.error) != 0;
  }
}

}  // namespace

// Every level is held as a folder, never through a link, and accepted only when it is the
// directory seen through the level above; it is held again by its whole name, and checked the
// same way, after a level below it is done. So nothing below the operand is removed by a name
// that another user could swap.
int finish_tree(Helper& helper, const std::string& top, const struct stat& seen) {
  Status again = helper.rmdir_tree(top);
  if (again.result == 0) return 0;
  if (again.error == ENOENT && helper.lstat(top).error == ENOENT) return 0;  // gone all the same
  if (!kDescriptorNames || out_of_resources(again.error)) {
    return complain("cannot remove " + quote(top), again.error);
  }
  return TreeFinish(helper, top, seen).run();
}

// Whether the directory `name` has no entries; false when it cannot be listed, so that rm -i
// asks to descend into it, as rm does.
bool empty_directory(Helper& helper, const std::string& name) {
  ListReply list = helper.list_directory(name);
  if (list.result < 0) return false;
  return std::all_of(list.names.begin(), list.names.end(),
                     [](const std::string& n) { return n == "." || n == ".."; });
}

// What rm -i calls an entry in its question: "write-protected regular file" where the user the
// commands run as may not write it (a link is never write-protected), from its mode bits and the
// user's groups; the super-user may write everything.
std::string asked_type_words(const Session& s, const struct stat& st) {
  const Identity in_force = identity_in_force(s);
  const uid_t uid = in_force.uid;
  const gid_t gid = in_force.gid;
  bool writable = uid == 0 || S_ISLNK(st.st_mode);
  if (!writable && st.st_uid == uid) {
    writable = (st.st_mode & S_IWUSR) != 0;
  } else if (!writable) {
    std::vector<gid_t> groups(NGROUPS_MAX + 1);
    int n = 0;
    if (uid != getuid()) {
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

namespace {

// One operand of rm -rv or rm -ri, removed as the library's walk (on a helper of its own) goes
// through it, listing each directory through the folder it holds. Each removal goes through the
// folder that the session's helper holds, opened without following a link and checked to be the
// directory the walk saw, the entry named /proc/self/fd/N/NAME: nothing is removed by a longer
// name than the operand. A directory with an entry that could not be removed (or that the user
// kept) stays, and is neither asked for nor named again, as rm does.
class OneByOneRemoval {
 public:
  OneByOneRemoval(Session& s, const std::string& top, const struct stat& seen, const OneByOne& way,
                  ProgressReport& progress)
      : s_(s), top_(top), seen_(seen), way_(way), progress_(progress) {}

  WalkAction visit(const WalkEntry& e);
  // Lets go of the folder held; 1 after a failure, else 0.
  int finish();

 private:
  struct Dir {
    std::string path;
    struct stat st;
    bool failed = false;
  };

  WalkAction unreadable(const WalkEntry& e);
  WalkAction before_directory(const WalkEntry& e);
  WalkAction after_directory();
  WalkAction other_entry(const WalkEntry& e);
  std::string hold(const Dir& d);
  bool agreed(const std::string& question, bool keeps_parents);
  bool empty_at(const WalkEntry& e);
  void remove_directory(const std::string& path);
  void remove_below(Dir& parent, const std::string& path, bool dir);
  void remove_top();
  void removed(const std::string& path, bool dir) const;

  Session& s_;
  const std::string& top_;
  const struct stat& seen_;
  const OneByOne way_;
  ProgressReport& progress_;
  std::vector<Dir> dirs_;  // the directories being walked, the operand first
  std::string held_path_;
  int32_t held_ = -1;
  int status_ = 0;
};

WalkAction OneByOneRemoval::visit(const WalkEntry& e) {
  if (e.visit == WalkEntry::Visit::unreadable) return unreadable(e);
  if (!e.status.ok()) return WalkAction::skip;  // gone meanwhile
  if (e.depth == 0 && !same_file(e.status.st, seen_)) {
    status_ = complain("cannot remove " + quote(top_) + ": it was replaced while being removed");
    return WalkAction::stop;
  }
  progress_.at(e.path);
  const bool dir = S_ISDIR(e.status.st.st_mode);
  if (e.visit == WalkEntry::Visit::before && dir) return before_directory(e);
  progress_.done(1, dir ? 0 : static_cast<uint64_t>(e.status.st.st_size));
  if (e.visit == WalkEntry::Visit::after) return after_directory();
  return other_entry(e);
}

int OneByOneRemoval::finish() {
  if (held_ >= 0) s_.helper->close();
  return status_;
}

WalkAction OneByOneRemoval::unreadable(const WalkEntry& e) {
  status_ =
      complain("cannot remove " + quote(e.path), e.changed || e.loop ? EAGAIN : e.failure.error);
  if (!dirs_.empty()) dirs_.back().failed = true;
  return WalkAction::go_on;
}

WalkAction OneByOneRemoval::before_directory(const WalkEntry& e) {
  if (empty_at(e)) {
    if (agreed("remove directory " + quote(e.path), true)) remove_directory(e.path);
    return output_written() ? WalkAction::skip : WalkAction::stop;
  }
  if (!agreed("descend into directory " + quote(e.path), true)) return WalkAction::skip;
  dirs_.push_back({e.path, e.status.st});
  return WalkAction::go_on;
}

WalkAction OneByOneRemoval::after_directory() {
  Dir done = std::move(dirs_.back());
  dirs_.pop_back();
  if (done.failed) {
    if (!dirs_.empty()) dirs_.back().failed = true;
  } else if (agreed("remove directory " + quote(done.path), false)) {
    remove_directory(done.path);
  }
  return WalkAction::go_on;
}

WalkAction OneByOneRemoval::other_entry(const WalkEntry& e) {
  if (agreed("remove " + asked_type_words(s_, e.status.st) + " " + quote(e.path), false)) {
    remove_below(dirs_.back(), e.path, false);
  }
  return output_written() ? WalkAction::go_on : WalkAction::stop;
}

// The folder `d` as the helper's current file; "" or why not.
std::string OneByOneRemoval::hold(const Dir& d) {
  if (held_ >= 0 && held_path_ == d.path) return "";
  held_ = -1;
  Held h = hold_folder(*s_.helper, d.path, &d.st);
  if (h.result < 0)
    return h.replaced ? "it was replaced while being removed" : std::strerror(h.error);
  held_ = h.fd();
  held_path_ = d.path;
  return "";
}

// The user's answer to "remove ...?" or "descend into ...?". As rm: a directory not entered
// keeps the directories above it (none of them is asked for); other answers of no leave it to
// their removal to fail.
bool OneByOneRemoval::agreed(const std::string& question, bool keeps_parents) {
  if (!way_.interactive || ask(question + "?")) return true;
  if (keeps_parents && !dirs_.empty()) dirs_.back().failed = true;
  return false;
}

// rm -ri asks once for an empty directory, and removes it then.
bool OneByOneRemoval::empty_at(const WalkEntry& e) {
  if (!way_.interactive) return false;
  if (e.depth == 0) return empty_directory(*s_.helper, top_);
  return hold(dirs_.back()).empty() &&
         empty_directory(*s_.helper, entry_name(held_, base_name(e.path)));
}

// A directory whose entries are done: the operand itself when no directory above it is walked.
void OneByOneRemoval::remove_directory(const std::string& path) {
  dirs_.empty() ? remove_top() : remove_below(dirs_.back(), path, true);
}

void OneByOneRemoval::remove_below(Dir& parent, const std::string& path, bool dir) {
  std::string why = hold(parent);
  if (why.empty()) {
    const std::string name = entry_name(held_, base_name(path));
    Status r = dir ? s_.helper->rmdir(name) : s_.helper->unlink(name);
    if (r.result == 0) return removed(path, dir);
    why = std::strerror(r.error);
  }
  status_ = complain("cannot remove " + quote(path) + ": " + why);
  parent.failed = true;
}

void OneByOneRemoval::remove_top() {
  held_ = -1;
  if (Status r = s_.helper->rmdir(top_); r.result != 0) {
    status_ = complain("cannot remove " + quote(top_), r.error);
  } else {
    removed(top_, true);
  }
}

void OneByOneRemoval::removed(const std::string& path, bool dir) const {
  if (!way_.verbose) return;
  clear_progress_line();
  std::printf(dir ? "removed directory %s\n" : "removed %s\n", quote(path).c_str());
}

}  // namespace

int remove_one_by_one(Session& s, const std::string& top, const struct stat& seen,
                      const OneByOne& way, ProgressReport& progress) {
  OneByOneRemoval removal(s, top, seen, way, progress);
  WalkOptions options;
  options.after_directories = true;
  s.helper->walk(
      top, [&](const WalkEntry& e) { return removal.visit(e); }, options);
  return removal.finish();
}

}  // namespace zfa::cli
