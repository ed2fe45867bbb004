// SPDX-License-Identifier: MIT
// cp -r's copy of a tree, made through destination folders held open (see TreeCopy).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "anchored.h"
#include "args.h"
#include "copy.h"
#include "diagnostics.h"
#include "modes.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {
namespace {

// `top` and `rel` as one name, with one slash between them; `top` alone when `rel` is empty.
std::string joined(const std::string& top, const std::string& rel) {
  if (rel.empty()) return top;
  return top.empty() || top.ends_with('/') ? top + rel : top + "/" + rel;
}

// A new directory's final mode: the source's, less the umask (the sticky bit kept, as cp keeps
// it) unless the whole mode is kept (see kept_mode).
uint16_t directory_mode(const Session& s, const CopyWay& way, const struct stat& src, uid_t owner,
                        gid_t group) {
  if (!way.keep.mode) {
    return new_file_mode(way.keep.mode_default ? src.st_mode & 01777 : 0777, s.umask);
  }
  return static_cast<uint16_t>(kept_mode(src.st_mode, 0, src.st_uid, src.st_gid, owner, group));
}

// cp -r of one directory, into a new DEST or merged into the directory DEST is. Every change is
// made inside a destination folder that the session's helper holds as its listing (see
// hold_listing), checked by device and inode, its entries named /proc/self/fd/N/NAME: no link
// that another user puts in the way is followed, and no name is reached through a level they
// could swap.
//   - A directory that is made is made 0700 by the identity in force, so no other user can
//     plant or swap a name below it while it is filled. One made inside a folder that existed
//     is held itself (checked to be the directory made, owned by this identity, still 0700); one
//     made inside a new one is reached below what is held, as /proc/self/fd/N/REL.
//   - A directory that exists is entered as a held folder, and a file that exists is opened as
//     cp opens one (see open_copy_destination); a new file is created exclusively without
//     following, or, inside a new directory, made by the kernel's copy.
//   - Final modes come last: each directory made gets its own after its contents, and one that
//     existed is left as it is, but with --preserve=mode.
// What cp refuses (a directory onto a non-directory and the reverse, a directory into itself)
// is said in cp's words, and the rest goes on.
class TreeCopy {
 public:
  TreeCopy(Session& s, std::optional<OwnedHelper>& reader, const CopyWay& way,
           ProgressReport& progress, std::vector<TreeCopied>& copied, std::string from,
           std::string to)
      : s_(s),
        reader_(reader),
        way_(way),
        progress_(progress),
        copied_(copied),
        from_(std::move(from)),
        to_(std::move(to)),
        top_(without_final_slashes(to_)) {}

  // `src`: the source's status record; `dst`: DEST's, by lstat (missing: a new top).
  int run(const struct stat& src, const StatReply& dst, WalkOptions::Follow follow);

 private:
  using Anchor = TreeAnchor;
  // A destination directory whose contents are being copied: below which anchor, where.
  struct Level {
    size_t anchor;
    std::string rel;               // below the anchor; empty for the anchor itself
    std::optional<uint16_t> mode;  // given after its contents
  };
  // One entry of the source: its names and its status record.
  struct Entry {
    std::string path;    // as the walk names it
    std::string source;  // as cp names it
    std::string shown;   // its copy, as cp names it
    std::string full;    // its copy's name from DEST on, to hold it again by
    std::string name;    // its last name
    struct stat st;
  };
  // Where an entry's copy goes: inside which level, by which name, and what is there.
  struct Place {
    Level parent;
    std::string here;  // through the folder held
    StatReply dst;     // by lstat; ENOENT inside a directory made by this copy
  };

  bool hold_top(const struct stat& src, const StatReply& dst);
  std::optional<uint16_t> existing_mode(const struct stat& src, const struct stat& existing) const;
  int refuse_folder(const std::string& shown, const Held& held);
  void add_anchor(const std::string& path, const std::string& shown, const Held& held, bool fresh);
  bool make_anchor(const std::string& name, const std::string& path, const std::string& shown);
  bool hold(size_t anchor);
  WalkAction visit(const WalkEntry& entry);
  Entry entry_of(const WalkEntry& entry) const;
  bool find_place(const Entry& e, Place& place);
  void copy_other(const Entry& e, const Place& place);
  bool refused_directory(const Entry& e, const Place& place, WalkAction& action);
  WalkAction copy_directory(const Entry& e, const Place& place);
  bool merge_into(const Entry& e, const Place& place);
  bool make_directory(const Entry& e, const Place& place);
  void finish_directory();
  StatReply followed(const std::string& here, const StatReply& dst);
  void copy_link(const Entry& e, const Place& place);
  bool refused_file(const Entry& e, const Place& place, const StatReply& target);
  const TreeCopied* copied_before(const Entry& e) const;
  void copy_file(const Entry& e, const Place& place);
  bool copy_into_new(const Entry& e, const std::string& here, struct stat& made);
  bool keep_set_id_bits(const Entry& e, const std::string& here);
  std::string existing_name(const TreeCopied& c, const Level& parent, const std::string& failed);
  void link_again(const TreeCopied& c, const Entry& e, const Place& place);

  Session& s_;
  std::optional<OwnedHelper>& reader_;
  const CopyWay& way_;
  ProgressReport& progress_;
  std::vector<TreeCopied>& copied_;  // of every tree that this cp copies
  const std::string from_, to_, top_;
  std::vector<Anchor> anchors_;
  std::optional<size_t> held_;  // the anchor held as the listing
  int32_t listing_ = -1;        // its descriptor
  // The destination directories whose contents are being copied, the innermost last: one for
  // each level of the walk below the top, and the top.
  std::vector<Level> levels_;
  uid_t owner_ = 0;
  int status_ = 0;
};

int TreeCopy::run(const struct stat& src, const StatReply& dst, WalkOptions::Follow follow) {
  if (!kDescriptorNames) {
    return complain("cannot copy a directory to " + quote(to_) +
                    ": this system cannot name what the helper holds, so nothing was copied");
  }
  owner_ = identity_in_force(s_).uid;
  if (!hold_top(src, dst)) return status_;
  WalkOptions options;
  options.follow = follow;
  options.after_directories = true;
  s_.helper->walk(
      from_, [&](const WalkEntry& entry) { return visit(entry); }, options);
  while (!levels_.empty())  // the top, and any left by a walk that stopped early
    finish_directory();
  s_.helper->closedir();
  s_.helper->close();
  return status_;
}

// DEST as the first anchor: held as it is, or made. False after a diagnostic.
bool TreeCopy::hold_top(const struct stat& src, const StatReply& dst) {
  if (dst.result == 0) {
    Held held = hold_listing(*s_.helper, top_, &dst.st);
    if (held.result < 0) {
      refuse_folder(to_, held);
      return false;
    }
    add_anchor(top_, to_, held, false);
    levels_.push_back({0, "", existing_mode(src, held.st)});
    return true;
  }
  if (!make_anchor(top_, top_, to_)) {
    status_ = 1;
    return false;
  }
  levels_.push_back({0, "", directory_mode(s_, way_, src, owner_, anchors_[0].st.st_gid)});
  return true;
}

// The mode a directory that existed gets: the source's with --preserve=mode, else its own.
std::optional<uint16_t> TreeCopy::existing_mode(const struct stat& src,
                                                const struct stat& existing) const {
  if (!way_.keep.mode) return std::nullopt;
  return static_cast<uint16_t>(kept_mode(src.st_mode, existing.st_mode, src.st_uid, src.st_gid,
                                         existing.st_uid, existing.st_gid));
}

int TreeCopy::refuse_folder(const std::string& shown, const Held& held) {
  return status_ = held.replaced ? complain("cannot copy into " + quote(shown) +
                                            ": it was replaced after it was looked at")
                                 : complain("cannot copy into " + quote(shown), held.error);
}

void TreeCopy::add_anchor(const std::string& path, const std::string& shown, const Held& held,
                          bool fresh) {
  anchors_.push_back({path, shown, held.st, fresh});
  held_ = anchors_.size() - 1;
  listing_ = held.fd();
}

// A new directory `name` (`path` when held again), made 0700 and held, checked to be a
// directory owned by the identity in force and still 0700.
bool TreeCopy::make_anchor(const std::string& name, const std::string& path,
                           const std::string& shown) {
  Status r = s_.helper->mkdir(name, 0700);
  if (r.result != 0)
    return (status_ = complain("cannot create directory " + quote(shown), r.error)) == 0;
  Held held = hold_listing(*s_.helper, name);
  if (held.result < 0 || held.st.st_uid != owner_ || (held.st.st_mode & 07777) != 0700) {
    held_.reset();
    status_ = complain("cannot copy into " + quote(shown) + ": it was replaced after it was made" +
                       (anchors_.empty() ? ", so nothing was copied" : ""));
    return false;
  }
  add_anchor(path, shown, held, true);
  return true;
}

// The anchor held again as the listing, by its name, when another is held now.
bool TreeCopy::hold(size_t anchor) {
  if (held_ == anchor) return true;
  const Anchor& a = anchors_[anchor];
  Held held = hold_listing(*s_.helper, a.path, &a.st);
  if (held.result < 0) {
    held_.reset();
    status_ = complain("cannot copy into " + quote(a.shown) + ": it was replaced meanwhile");
    return false;
  }
  held_ = anchor;
  listing_ = held.fd();
  return true;
}

WalkAction TreeCopy::visit(const WalkEntry& entry) {
  if (entry.visit == WalkEntry::Visit::unreadable) {
    status_ =
        complain("cannot access " + quote(entry.path), entry.loop ? ELOOP : entry.failure.error);
  }
  if (entry.visit != WalkEntry::Visit::before) {
    if (entry.depth > 0 && levels_.size() == entry.depth + 1) finish_directory();
    return WalkAction::go_on;
  }
  if (!entry.status.ok()) {
    status_ = complain("cannot stat " + quote(entry.path), entry.status.error);
    return WalkAction::skip;
  }
  if (entry.depth == 0) {
    if (anchors_[0].fresh && way_.verbose) say_copy(way_, from_, to_);
    return WalkAction::go_on;
  }
  if (levels_.size() != entry.depth) return WalkAction::skip;  // below a level not entered
  const Entry e = entry_of(entry);
  progress_.at(e.path);
  Place place;
  if (!find_place(e, place)) return WalkAction::skip;
  if (S_ISDIR(e.st.st_mode)) return copy_directory(e, place);
  copy_other(e, place);
  return WalkAction::go_on;
}

TreeCopy::Entry TreeCopy::entry_of(const WalkEntry& entry) const {
  std::string rel = entry.path.substr(from_.size());
  while (rel.starts_with('/'))
    rel.erase(0, 1);
  return {entry.path,
          joined(from_, rel),
          joined(to_, rel),
          joined(top_, rel),
          rel.substr(rel.rfind('/') + 1),
          entry.status.st};
}

// The place of `e`'s copy, with what is there; false after a diagnostic.
bool TreeCopy::find_place(const Entry& e, Place& place) {
  place.parent = levels_.back();
  if (!hold(place.parent.anchor)) return false;
  place.here = entry_name(listing_, joined(place.parent.rel, e.name));
  place.dst.result = -1;
  place.dst.error = ENOENT;
  if (!anchors_[place.parent.anchor].fresh) place.dst = s_.helper->lstat(place.here);
  if (place.dst.result != 0 && place.dst.error != ENOENT) {
    status_ = complain("cannot stat " + quote(e.shown), place.dst.error);
    return false;
  }
  return true;
}

// An entry that is no directory: a link or a file copied, anything else left out.
void TreeCopy::copy_other(const Entry& e, const Place& place) {
  const StatReply& dst = place.dst;
  if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
    status_ = complain("cannot overwrite directory " + quote(e.shown) + " with non-directory");
  } else if (dst.result == 0 && way_.no_clobber) {
  } else if (S_ISLNK(e.st.st_mode)) {
    copy_link(e, place);
  } else if (S_ISREG(e.st.st_mode)) {
    copy_file(e, place);
  } else {
    status_ = complain("cannot copy special file " + quote(e.source) +
                       ": the helper cannot make one, so it was left out");
  }
}

// What cp refuses for a directory: its copy inside itself (the walk stops there), a copy onto
// itself or onto a non-directory (skipped). True after the diagnostic, with `action` set.
bool TreeCopy::refused_directory(const Entry& e, const Place& place, WalkAction& action) {
  for (const Anchor& a : anchors_) {
    if (a.fresh && same_file(e.st, a.st)) {
      // Going on would copy the copy again: cp stops here.
      status_ =
          complain("cannot copy a directory, " + quote(from_) + ", into itself, " + quote(to_));
      action = WalkAction::stop;
      return true;
    }
  }
  action = WalkAction::skip;
  const StatReply& dst = place.dst;
  if (dst.result == 0 && same_file(e.st, followed(place.here, dst).st)) {
    status_ = same_file_refused(e.source, e.shown);
    return true;
  }
  if (dst.result == 0 && !S_ISDIR(dst.st.st_mode)) {
    status_ = complain("cannot overwrite non-directory " + quote(e.shown) + " with directory " +
                       quote(e.source));
    return true;
  }
  return false;
}

WalkAction TreeCopy::copy_directory(const Entry& e, const Place& place) {
  if (WalkAction action; refused_directory(e, place, action)) return action;
  if (place.dst.result == 0) return merge_into(e, place) ? WalkAction::go_on : WalkAction::skip;
  if (!make_directory(e, place)) return WalkAction::skip;
  say_copy(way_, e.source, e.shown);
  return WalkAction::go_on;
}

// A directory that is there, merged into: held itself, entered only as the directory seen.
bool TreeCopy::merge_into(const Entry& e, const Place& place) {
  Held held = hold_listing(*s_.helper, place.here, &place.dst.st);
  if (held.result < 0) {
    held_.reset();
    refuse_folder(e.shown, held);
    return false;
  }
  add_anchor(e.full, e.shown, held, false);
  levels_.push_back({anchors_.size() - 1, "", existing_mode(e.st, held.st)});
  return true;
}

// A new directory: below a new one, made by its name under the folder held; below one that
// existed, made and held as a new anchor. False after a diagnostic.
bool TreeCopy::make_directory(const Entry& e, const Place& place) {
  const Level& parent = place.parent;
  if (anchors_[parent.anchor].fresh) {
    Status r = s_.helper->mkdir(place.here, 0700);
    if (r.result != 0) {
      status_ = complain("cannot create directory " + quote(e.shown), r.error);
      return false;
    }
    levels_.push_back({parent.anchor, joined(parent.rel, e.name),
                       directory_mode(s_, way_, e.st, owner_, anchors_[parent.anchor].st.st_gid)});
    return true;
  }
  if (!make_anchor(place.here, e.full, e.shown)) return false;
  levels_.push_back(
      {anchors_.size() - 1, "", directory_mode(s_, way_, e.st, owner_, anchors_.back().st.st_gid)});
  return true;
}

// The innermost directory whose contents are done gets its final mode.
void TreeCopy::finish_directory() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (!level.mode || !hold(level.anchor)) return;
  const std::string name =
      level.rel.empty() ? descriptor_name(listing_) : entry_name(listing_, level.rel);
  Status r = s_.helper->chmod(name, *level.mode);
  if (r.result != 0) {
    status_ = complain(
        "setting permissions for " + quote(joined(anchors_[level.anchor].shown, level.rel)),
        r.error);
  }
}

// What is there, as cp looks at it: through a link.
StatReply TreeCopy::followed(const std::string& here, const StatReply& dst) {
  return dst.result == 0 && S_ISLNK(dst.st.st_mode) ? s_.helper->stat(here) : dst;
}

// A link copied as a link; one that is there already is removed first, without following it.
void TreeCopy::copy_link(const Entry& e, const Place& place) {
  const StatReply& dst = place.dst;
  if (dst.result == 0 && same_file(e.st, dst.st)) {
    status_ = same_file_refused(e.source, e.shown);
    return;
  }
  DataReply content = s_.helper->readlink(e.path);
  if (content.result < 0) {
    status_ = complain("cannot read symbolic link " + quote(e.source), content.error);
    return;
  }
  if (dst.result == 0 && remove_in_the_way(s_, way_, place.here, e.shown) != 0) {
    status_ = 1;
    return;
  }
  say_copy(way_, e.source, e.shown);  // before the link is made, as cp says it
  Status r = s_.helper->symlink(content.data, place.here);
  if (r.result != 0) {
    status_ = complain("cannot create symbolic link " + quote(e.shown), r.error);
    return;
  }
  progress_.done(1);
}

// What cp refuses for a file: a copy onto itself, or onto what cannot be looked at. True after
// the diagnostic.
bool TreeCopy::refused_file(const Entry& e, const Place& place, const StatReply& target) {
  if (target.result == 0 && same_file(e.st, target.st)) {
    status_ = same_file_refused(e.source, e.shown);
    return true;
  }
  if (place.dst.result == 0 && target.result != 0 && target.error != ENOENT) {
    status_ = complain("cannot stat " + quote(e.shown), target.error);
    return true;
  }
  return false;
}

// The copy made before of the file that `e` names too; null when none.
const TreeCopied* TreeCopy::copied_before(const Entry& e) const {
  for (const TreeCopied& c : copied_) {
    if (c.dev == e.st.st_dev && c.ino == e.st.st_ino) return &c;
  }
  return nullptr;
}

// A file, onto what is there as cp treats it: a link is followed to the file it leads to
// (and refused when it leads nowhere), and the same file is not copied onto itself.
void TreeCopy::copy_file(const Entry& e, const Place& place) {
  const StatReply target = followed(place.here, place.dst);
  if (refused_file(e, place, target)) return;
  const bool linked = way_.keep.links && e.st.st_nlink > 1;
  if (const TreeCopied* c = linked ? copied_before(e) : nullptr) {
    say_copy(way_, e.source, e.shown);
    link_again(*c, e, place);
    return;
  }
  StatReply into = target;
  if (is_shared(way_, target)) {  // removed, so that its other names keep what they hold
    if (remove_in_the_way(s_, way_, place.here, e.shown) != 0) {
      status_ = 1;
      return;
    }
    into.result = -1;
    into.error = ENOENT;
  }
  say_copy(way_, e.source, e.shown);  // before the copy, as cp says it
  struct stat made {};
  bool done = false;
  const Level& parent = place.parent;
  if (anchors_[parent.anchor].fresh) {
    done = copy_into_new(e, place.here, made);
  } else if (copy_one(s_, reader_, way_, e.path, {place.here, e.shown}, e.st, into, done, &made) !=
             0) {
    status_ = 1;
  }
  if (!done) return;
  progress_.done(1, static_cast<uint64_t>(e.st.st_size));
  if (linked) {
    copied_.push_back({e.st.st_dev, e.st.st_ino, anchors_[parent.anchor],
                       joined(parent.rel, e.name), e.shown, made});
  }
}

// A new file inside a directory made by this copy, where no other user can plant a name: by
// the kernel's copy where the helper can name the source's descriptor, else created
// exclusively and filled through zfa.
bool TreeCopy::copy_into_new(const Entry& e, const std::string& here, struct stat& made) {
  const int32_t source = hold_source(s_, reader_, e.path, e.st);
  if (source < 0) {
    status_ = 1;
    return false;
  }
  bool done = false;
  Status r{-1, kNoAnchoredForm};
  if (at_start_identity(s_)) {
    r = s_.helper->copy(descriptor_name(reader_->pid(), source), here, copy_mode(s_, way_, e.st));
  }
  // EINVAL: the name reached another descriptor than the file held (a helper started through
  // a program that stands between), which the copy through zfa does not depend on.
  if (r.result == 0) {
    done = keep_set_id_bits(e, here);
    if (way_.keep.links && e.st.st_nlink > 1) {
      StatReply now = s_.helper->lstat(here);
      if (now.result == 0) made = now.st;
    }
  } else if (r.error == kNoAnchoredForm || r.error == EACCES || r.error == EPERM ||
             r.error == EINVAL) {
    StatReply there;  // a copy refused may have made the file
    there.result = -1;
    there.error = ENOENT;
    if (r.error != kNoAnchoredForm) there = s_.helper->lstat(here);
    if (fill_copy(s_, *reader_, way_, source, e.path, {here, e.shown}, e.st, there, done, &made,
                  false) != 0) {
      status_ = 1;
    }
  } else {
    status_ = complain("cannot copy " + quote(e.path) + " to " + quote(e.shown), r.error);
  }
  reader_->close();
  return done;
}

// The kernel's copy makes a file with the source's permission bits alone: the set-id bits that
// --preserve=mode keeps go on through the file made, held without following a link. False after
// the diagnostic.
bool TreeCopy::keep_set_id_bits(const Entry& e, const std::string& here) {
  if (!way_.keep.mode || (e.st.st_mode & (S_ISUID | S_ISGID)) == 0) return true;
  const Held out = hold_object(*s_.helper, here, 0);
  Status r = out;
  if (out.result >= 0) r = S_ISREG(out.st.st_mode) ? keep_mode(s_, out, e.st) : Status{-1, EINVAL};
  s_.helper->close();
  if (r.result == 0) return true;
  status_ = complain("cannot copy " + quote(e.path) + " to " + quote(e.shown), r.error);
  return false;
}

// The name of the earlier copy `c` through a folder held: the listing when `c` is below it,
// else its own anchor held as the current file. Empty after a diagnostic.
std::string TreeCopy::existing_name(const TreeCopied& c, const Level& parent,
                                    const std::string& failed) {
  if (same_file(c.anchor.st, anchors_[parent.anchor].st)) return entry_name(listing_, c.rel);
  Held other = hold_object(*s_.helper, c.anchor.path, O_DIRECTORY, &c.anchor.st);
  if (other.result < 0) {
    status_ = complain(failed + ": it was replaced meanwhile");
    return "";
  }
  return entry_name(other.fd(), c.rel);
}

// --preserve=links: another name of a file copied before becomes another name of that copy,
// made through the two folders held (the listing and the current file) and kept only when it
// is the copy made.
void TreeCopy::link_again(const TreeCopied& c, const Entry& e, const Place& place) {
  const std::string failed = "cannot create hard link " + quote(e.shown) + " to " + quote(c.shown);
  if (place.dst.result == 0 && remove_in_the_way(s_, way_, place.here, e.shown) != 0) {
    status_ = 1;
    return;
  }
  const std::string existing = existing_name(c, place.parent, failed);
  if (existing.empty()) return;
  Status r = s_.helper->link(existing, place.here);
  if (r.result != 0) {
    status_ = complain(failed, r.error);
    return;
  }
  StatReply now = s_.helper->lstat(place.here);
  if (now.result != 0 || !same_file(now.st, c.copy)) {
    s_.helper->unlink(place.here);
    status_ = complain(failed + ": it was replaced after it was made");
    return;
  }
  progress_.done(1, static_cast<uint64_t>(e.st.st_size));
}

// DEST for a directory, looked at as cp looks at it first: through a link. 1 after the
// diagnostic when cp refuses it, else 0.
int refused_directory_dest(Session& s, const std::string& from, const std::string& to,
                           const struct stat& src, const StatReply& dst) {
  StatReply target = S_ISLNK(dst.st.st_mode) ? s.helper->stat(to) : dst;
  if (target.result == 0 && same_file(src, target.st)) return same_file_refused(from, to);
  if (!S_ISDIR(dst.st.st_mode)) {
    return complain("cannot overwrite non-directory " + quote(to) + " with directory " +
                    quote(from));
  }
  return 0;
}

// A link among the sources copied as a link: the name there is removed, never followed, and
// the link made exclusively in its place. `tried_anyway`: DEST loops, and -f tries all the
// same. 1 after a diagnostic.
int copy_link_whole(Session& s, const CopyWay& way, const std::string& from, const std::string& to,
                    const struct stat& src, const StatReply& dst, bool tried_anyway) {
  if (dst.result == 0 && way.no_clobber) return 0;
  if (dst.result == 0 && same_file(src, dst.st)) return same_file_refused(from, to);
  if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
    return complain("cannot overwrite directory " + quote(to) + " with non-directory");
  }
  DataReply content = s.helper->readlink(from);
  if (content.result < 0)
    return complain("cannot read symbolic link " + quote(from), content.error);
  if (dst.result == 0 && remove_in_the_way(s, way, to, to) != 0) return 1;
  say_copy(way, from, to);  // as cp says it: before the link is made, which may still fail
  Status r = s.helper->symlink(content.data, to);
  // "LOOP/" names a directory, which a link that loops is not, as cp says.
  if (r.result != 0 && r.error == EEXIST && tried_anyway && to.ends_with('/')) r.error = ENOTDIR;
  if (r.result != 0) return complain("cannot create symbolic link " + quote(to), r.error);
  return 0;
}

}  // namespace

int copy_whole(Session& s, std::optional<OwnedHelper>& reader, const CopyWay& way,
               ProgressReport& progress, std::vector<TreeCopied>& copied, const std::string& from,
               const std::string& to, const struct stat& src, WalkOptions::Follow follow) {
  // DEST is looked at as given: "FILE/" is no name to copy into.
  StatReply dst = s.helper->lstat(to);
  if (dst.result == 0 && S_ISDIR(src.st_mode)) {
    if (int rc = refused_directory_dest(s, from, to, src, dst); rc != 0) return rc;
  }
  // With -f a link's DEST that loops is no reason to stop: the link is tried, as cp tries it.
  const bool tried_anyway = dst.error == ELOOP && way.force && !S_ISDIR(src.st_mode);
  if (dst.result != 0 && dst.error != ENOENT && !tried_anyway) {
    return complain("cannot stat " + quote(to), dst.error);
  }
  if (S_ISDIR(src.st_mode)) {
    return TreeCopy(s, reader, way, progress, copied, from, to).run(src, dst, follow);
  }
  return copy_link_whole(s, way, from, to, src, dst, tried_anyway);
}

}  // namespace zfa::cli
