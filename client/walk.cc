// SPDX-License-Identifier: MIT
// The tree walk: depth first over a helper of its own, what is left to visit of every level in a
// vector on the heap. With WalkOptions::helpers above one, threads with helpers of their own
// enter the directories ahead of the visits, in the order of the visits, and the walk takes each
// level from them as its visits reach it.
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "helper_impl.h"
#include "walk_ahead.h"
#include "walk_enter.h"

namespace zfa {

namespace {

using Follow = WalkOptions::Follow;
using Visit = WalkEntry::Visit;
using internal::Ahead;
using internal::Child;
using internal::Entered;
using internal::joined;
using internal::same_file;

// Directories entered ahead and not yet visited, at most: each one's entries are held meanwhile.
constexpr size_t kAheadWindow = 128;

// A directory being walked: what is left of its entries, and itself for the visit after them.
struct Level {
  WalkEntry self;
  std::vector<Child> children;
  size_t next = 0;
  // The children that may be entered ahead, by index, and the first of them not yet passed.
  std::vector<size_t> ahead;
  size_t ahead_next = 0;
};

class Walk {
 public:
  Walk(Helper& helper, const internal::Channel& caller, const internal::Conversation& conversation,
       const WalkVisitor& visitor, const WalkOptions& options,
       std::optional<internal::Starting> starting)
      : entering_(helper, conversation, options.follow == Follow::always, options.names_only),
        h_(helper),
        caller_(caller),
        visitor_(visitor),
        options_(options) {
    if (starting) {
      ahead_ = std::make_unique<internal::LookAhead>(std::move(*starting), options.helpers,
                                                     kAheadWindow);
    }
  }

  Status run(std::string_view root);

 private:
  // What the visitor wants. A walk goes no further than the conversation it was called on: once
  // that has failed or been cancelled, every visit still to come throws as a call on it would.
  WalkAction ask(const WalkEntry& entry) {
    caller_.check_usable();
    return visitor_(entry);
  }
  // False when the visitor asked to stop.
  bool visit(const WalkEntry& entry) { return ask(entry) != WalkAction::stop; }
  // Enters the directory of a `before` visit: a new level, or an `unreadable` visit.
  bool enter(const WalkEntry& dir, bool follow, std::shared_ptr<Ahead> ahead);
  Entered entered(const WalkEntry& dir, bool follow, const std::shared_ptr<Ahead>& ahead);
  bool unreadable(const WalkEntry& dir, const Status& failure, bool changed = false,
                  bool loop = false);

  // Entering ahead: which entries of a directory entered may be entered ahead themselves, the
  // results that came in, and what is handed out next.
  void choose_ahead(std::vector<Child>& children, const std::string& path, size_t depth,
                    Ahead* owner, std::vector<size_t>& out);
  bool above(const struct stat& st, const Ahead* owner) const;
  void look_ahead();
  std::shared_ptr<Ahead> next_to_hand_out();
  void withdraw(std::shared_ptr<Ahead> top);

  internal::Entering entering_;
  Helper& h_;
  const internal::Channel& caller_;
  const WalkVisitor& visitor_;
  const WalkOptions options_;
  std::vector<Level> levels_;
  size_t waiting_ = 0;  // directories that may be entered ahead and are not yet handed out
  // Last, so that its threads are ended before what they were handed goes.
  std::unique_ptr<internal::LookAhead> ahead_;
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
  const WalkAction first = ask(top);
  if (first == WalkAction::stop) return result;
  if (first == WalkAction::go_on && top.is_directory() && !enter(top, follow_root, nullptr))
    return result;

  while (!levels_.empty()) {
    if (ahead_ && ahead_->news()) look_ahead();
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
    entry.queried = child.queried;
    std::shared_ptr<Ahead> ahead = std::move(child.ahead);
    const WalkAction action = ask(entry);
    if (action == WalkAction::stop) break;
    // `level` may move once a level is pushed: nothing of it is used after this.
    if (action == WalkAction::go_on && entry.is_directory()) {
      if (!enter(entry, options_.follow == Follow::always, std::move(ahead))) break;
    } else if (ahead) {
      withdraw(std::move(ahead));
    }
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

bool Walk::enter(const WalkEntry& dir, bool follow, std::shared_ptr<Ahead> ahead) {
  for (const Level& level : levels_) {
    if (same_file(level.self.status.st, dir.status.st)) {
      if (ahead) withdraw(std::move(ahead));
      return unreadable(dir, {}, false, true);
    }
  }
  Entered found = entered(dir, follow, ahead);
  if (!found.ok) return unreadable(dir, found.failure, found.changed);
  Level level;
  level.self = dir;
  level.children = std::move(found.children);
  const bool chosen = ahead && ahead->chosen;
  if (chosen) {
    level.ahead = std::move(ahead->ahead);
    for (size_t i : level.ahead)
      level.children[i].ahead->parent = nullptr;
  }
  levels_.push_back(std::move(level));
  if (ahead_) {
    Level& pushed = levels_.back();
    if (!chosen)
      choose_ahead(pushed.children, pushed.self.path, pushed.self.depth + 1, nullptr, pushed.ahead);
    look_ahead();
  }
  return true;
}

// The directory's entries: from the thread that entered it ahead, or entered here.
Entered Walk::entered(const WalkEntry& dir, bool follow, const std::shared_ptr<Ahead>& ahead) {
  if (ahead && ahead->handed) {
    std::optional<Entered> found = ahead_->take(*ahead, [this] { look_ahead(); });
    if (found) return std::move(*found);
  } else if (ahead) {
    --waiting_;
  }
  return entering_.enter(dir.path, dir.status.st, follow);
}

// Whether a directory is one of those above the entries of `owner` (null: of the deepest level),
// where following links or a mount led back to it: it is not entered ahead, as the walk reports
// it as a loop.
bool Walk::above(const struct stat& st, const Ahead* owner) const {
  size_t levels = levels_.size();
  for (const Ahead* a = owner; a != nullptr; a = a->parent) {
    if (same_file(a->seen, st)) return true;
    levels = a->depth;  // the levels above the highest directory entered ahead
  }
  for (size_t i = 0; i < levels; ++i)
    if (same_file(levels_[i].self.status.st, st)) return true;
  return false;
}

// The entries of a directory just entered (at `path`, those at `depth`) that may be entered
// ahead of their visits: directories that the caller lets be (WalkOptions::may_enter_ahead),
// that are not a loop, and whose path fits the platform's limit (a longer one is left to the
// walk's own helper, which answers for it as it always did).
void Walk::choose_ahead(std::vector<Child>& children, const std::string& path, size_t depth,
                        Ahead* owner, std::vector<size_t>& out) {
  for (size_t i = 0; i < children.size(); ++i) {
    Child& c = children[i];
    if (!c.status.ok() || !S_ISDIR(c.status.st.st_mode)) continue;
    WalkEntry e;
    e.path = joined(path, c.name);
    if (e.path.size() >= PATH_MAX || above(c.status.st, owner)) continue;
    e.depth = depth;
    e.status = c.status;
    if (options_.may_enter_ahead && !options_.may_enter_ahead(e)) continue;
    auto a = std::make_shared<Ahead>();
    a->path = std::move(e.path);
    a->seen = c.status.st;
    a->depth = depth;
    a->parent = owner;
    c.ahead = std::move(a);
    out.push_back(i);
    ++waiting_;
  }
}

// Takes the results that came in (those of their entries that may be entered ahead chosen in turn),
// and hands out what comes next in the order of the visits while there is room.
void Walk::look_ahead() {
  bool found = false;
  for (const std::shared_ptr<Ahead>& a : ahead_->arrived()) {
    if (a->result.ok && !a->failure)
      choose_ahead(a->result.children, a->path, a->depth + 1, a.get(), a->ahead);
    a->chosen = true;
    found = found || !a->ahead.empty();
  }
  // What came in may have to be entered before what waits to be taken: the threads take in the
  // order handed out, which is then made the order of the visits again.
  if (found) {
    for (const std::shared_ptr<Ahead>& a : ahead_->unqueue()) {
      a->handed = false;
      ++waiting_;
    }
  }
  while (waiting_ > 0 && ahead_->room()) {
    std::shared_ptr<Ahead> next = next_to_hand_out();
    if (!next) break;
    next->handed = true;
    --waiting_;
    ahead_->hand_out(next);
  }
}

// The first directory, in the order of the visits still to come, that may be entered ahead and
// is not yet handed out: after the deepest level's next entry, through what was entered ahead
// below it, then the levels above. What is being entered has no known entries yet: passed over.
std::shared_ptr<Ahead> Walk::next_to_hand_out() {
  struct Place {
    std::vector<Child>* children;
    const std::vector<size_t>* ahead;
    size_t at;
  };
  std::vector<Place> places;
  for (size_t l = levels_.size(); l-- > 0;) {
    Level& level = levels_[l];
    while (level.ahead_next < level.ahead.size() && level.ahead[level.ahead_next] < level.next)
      ++level.ahead_next;
    places.push_back({&level.children, &level.ahead, level.ahead_next});
    while (!places.empty()) {
      Place& p = places.back();
      if (p.at == p.ahead->size()) {
        places.pop_back();
        continue;
      }
      const std::shared_ptr<Ahead>& a = (*p.children)[(*p.ahead)[p.at++]].ahead;
      if (!a->handed) return a;
      if (a->chosen) places.push_back({&a->result.children, &a->ahead, 0});
    }
  }
  return nullptr;
}

// A directory entered ahead that the walk does not enter after all, and everything found below
// it.
void Walk::withdraw(std::shared_ptr<Ahead> top) {
  std::vector<std::shared_ptr<Ahead>> pending{std::move(top)};
  while (!pending.empty()) {
    std::shared_ptr<Ahead> a = std::move(pending.back());
    pending.pop_back();
    if (!a->handed) {
      --waiting_;
      continue;
    }
    if (!ahead_->withdraw(*a)) continue;
    if (a->chosen) {
      for (size_t i : a->ahead)
        pending.push_back(std::move(a->result.children[i].ahead));
    }
    a->result = {};
  }
  look_ahead();
}

}  // namespace

Status Helper::walk(std::string_view root, const WalkVisitor& visitor, const WalkOptions& options) {
  // The identity and settings are read in this thread's turn, as every call reads them; the
  // visitor, on this thread, may still use this Helper.
  internal::Turn turn(impl_->channel);
  Options o = impl_->options_now();
  const internal::IdentityInForce identity = impl_->identity_to_replay();
  if (options.helpers > 1 && o.audit) {
    // The walk's helpers are audited from their threads, one request at a time.
    auto one_at_a_time = std::make_shared<std::mutex>();
    o.audit = [one_at_a_time, audit = std::move(o.audit)](const AuditRecord& record) {
      std::lock_guard<std::mutex> held(*one_at_a_time);
      audit(record);
    };
  }
  Helper walker = Helper::start(o);
  // A cancel of this Helper ends the walk's helper too, from the moment it exists.
  internal::Following following(impl_->followers, walker);
  const Status switched = internal::replay(walker, identity);
  if (!switched.ok())
    throw std::system_error(switched.code(), "the walk's helper cannot take the identity");
  const auto conversation = [](Helper& h) {
    return internal::Conversation{h.impl_->channel, h.impl_->batch_scheduling,
                                  h.impl_->tolerate_pauses};
  };
  std::optional<internal::Starting> starting;
  if (options.helpers > 1) {
    starting = internal::Starting{o,
                                  identity,
                                  conversation,
                                  options.follow == Follow::always,
                                  &impl_->followers,
                                  options.names_only};
  }
  return Walk(walker, impl_->channel, conversation(walker), visitor, options, std::move(starting))
      .run(root);
}

}  // namespace zfa
