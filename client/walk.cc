// SPDX-License-Identifier: MIT
// The tree walk: depth first over a helper of its own. Each directory is opened, checked against
// the status that was seen of it, listed and its entries queried through the held descriptor,
// both pipelined; what is left to visit of every level lives in a vector on the heap.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "helper_impl.h"

namespace zfa {

namespace {

using Follow = WalkOptions::Follow;
using Visit = WalkEntry::Visit;

struct Child {
  std::string name;
  StatReply status;
};

// A directory being walked: what is left of its entries, and itself for the visit after them.
struct Level {
  WalkEntry self;
  std::vector<Child> children;
  size_t next = 0;
};

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class Walk {
 public:
  Walk(Helper& helper, const WalkVisitor& visitor, const WalkOptions& options)
      : h_(helper), visitor_(visitor), options_(options) {}

  Status run(std::string_view root);

 private:
  // False when the visitor asked to stop.
  bool visit(const WalkEntry& entry) { return visitor_(entry) != WalkAction::stop; }
  // Enters the directory of a `before` visit: a new level, or an `unreadable` visit.
  bool enter(const WalkEntry& dir, bool follow);
  bool unreadable(const WalkEntry& dir, const Status& failure, bool changed = false,
                  bool loop = false);
  // The name under which the helper reaches the entries of the directory it holds as its current
  // file: through the descriptor where the platform offers it.
  std::string held_name(int32_t fd, const std::string& path, const struct stat& held);
  std::vector<Child> entries(const std::string& base, std::vector<std::string> names);

  Helper& h_;
  const WalkVisitor& visitor_;
  const WalkOptions options_;
  std::vector<Level> levels_;
  std::optional<bool> anchors_;  // whether /proc/self/fd/N leads to the held directory
};

Status Walk::run(std::string_view root) {
  WalkEntry top;
  top.path = std::string(root);
  const bool follow_root = options_.follow != Follow::never;
  top.status = follow_root ? h_.stat(root) : h_.lstat(root);
  // A root that leads nowhere is reported as the link, as the entries below it are.
  if (follow_root && !top.status.ok() &&
      (top.status.error == ENOENT || top.status.error == ELOOP)) {
    StatReply link = h_.lstat(root);
    if (link.ok() && S_ISLNK(link.st.st_mode)) top.status = link;
  }
  const Status result = top.status;
  const WalkAction first = visitor_(top);
  if (first == WalkAction::stop) return result;
  if (first == WalkAction::go_on && top.is_directory() && !enter(top, follow_root)) return result;

  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.children.size()) {
      WalkEntry self = std::move(level.self);
      levels_.pop_back();
      self.visit = Visit::after;
      if (options_.after_directories && !visit(self)) break;
      continue;
    }
    Child& child = level.children[level.next++];
    WalkEntry entry;
    entry.path = joined(level.self.path, child.name);
    entry.depth = level.self.depth + 1;
    entry.status = std::move(child.status);
    const WalkAction action = visitor_(entry);
    if (action == WalkAction::stop) break;
    // `level` may move once a level is pushed: nothing of it is used after this.
    if (action == WalkAction::go_on && entry.is_directory() &&
        !enter(entry, options_.follow == Follow::always))
      break;
  }
  return result;
}

bool Walk::unreadable(const WalkEntry& dir, const Status& failure, bool changed, bool loop) {
  WalkEntry e = dir;
  e.visit = Visit::unreadable;
  e.failure = failure;
  if (e.failure.ok()) e.failure = Status{-1, 0};
  e.changed = changed;
  e.loop = loop;
  return visit(e);
}

bool Walk::enter(const WalkEntry& dir, bool follow) {
  for (const Level& above : levels_) {
    if (same_file(above.self.status.st, dir.status.st)) return unreadable(dir, {}, false, true);
  }
  const int32_t flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const Status opened = h_.open(dir.path, flags);
  if (opened.result < 0) return unreadable(dir, opened);
  const StatReply held = h_.fstat();
  if (!held.ok()) return unreadable(dir, held);
  if (!same_file(held.st, dir.status.st)) return unreadable(dir, {}, true);

  const std::string base = held_name(opened.result, dir.path, held.st);
  ListReply listed = h_.list_directory(base);
  if (!listed.ok()) return unreadable(dir, listed);
  std::vector<std::string> names;
  names.reserve(listed.names.size());
  for (std::string& name : listed.names) {
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  Level level;
  level.self = dir;
  level.children = entries(base, std::move(names));
  levels_.push_back(std::move(level));
  return true;
}

std::string Walk::held_name(int32_t fd, const std::string& path, const struct stat& held) {
#ifdef __linux__
  const std::string anchor = "/proc/self/fd/" + std::to_string(fd);
  if (!anchors_) {
    const StatReply through = h_.stat(anchor);
    anchors_ = through.ok() && same_file(through.st, held);
  }
  if (*anchors_) return anchor;
#else
  (void)fd;
  (void)held;
#endif
  return path;
}

std::vector<Child> Walk::entries(const std::string& base, std::vector<std::string> names) {
  const bool follow = options_.follow == Follow::always;
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names)
    paths.push_back(joined(base, name));
  std::vector<StatReply> status = h_.stat_many(paths, follow);
  if (follow) {
    // A link that leads nowhere is reported as the link.
    std::vector<size_t> dangling;
    std::vector<std::string> again;
    for (size_t i = 0; i < status.size(); ++i) {
      if (!status[i].ok() && (status[i].error == ENOENT || status[i].error == ELOOP)) {
        dangling.push_back(i);
        again.push_back(paths[i]);
      }
    }
    std::vector<StatReply> links = h_.stat_many(again, false);
    for (size_t j = 0; j < dangling.size(); ++j) {
      if (links[j].ok()) status[dangling[j]] = links[j];
    }
  }
  std::vector<Child> out(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].name = std::move(names[i]);
    out[i].status = status[i];
  }
  return out;
}

}  // namespace

Status Helper::walk(std::string_view root, const WalkVisitor& visitor, const WalkOptions& options) {
  if (!impl_->options) throw std::logic_error("an attached Helper cannot start a walk's helper");
  // The identity and settings are read in this thread's turn, as every call reads them; the
  // visitor, on this thread, may still use this Helper.
  internal::Turn turn(impl_->channel);
  const internal::IdentityInForce identity = impl_->trace.observer().identity();
  if (!identity.known)
    throw std::logic_error("the identity in force is not known after a failed switch");
  Options o = *impl_->options;
  o.reply_timeout = impl_->channel.timeout();
  o.close_grace = impl_->close_grace;
  o.batch_scheduling = impl_->batch_scheduling;
  Helper walker = Helper::start(o);
  if (identity.uid_sent != 0 || identity.gid_sent != 0) {
    const Status switched = walker.set_identity(identity.uid_sent, identity.gid_sent);
    if (!switched.ok())
      throw std::system_error(switched.code(), "the walk's helper cannot take the identity");
  }
  return Walk(walker, visitor, options).run(root);
}

}  // namespace zfa
