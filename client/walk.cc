// SPDX-License-Identifier: MIT
// The tree walk: depth first over a helper of its own. Each directory is opened, checked against
// the status that was seen of it, listed and its entries queried through the held descriptor, all
// in one pipelined exchange once the number the helper gives directories is known; what is left
// to visit of every level lives in a vector on the heap.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "decode.h"
#include "encode.h"
#include "exchange.h"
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

// How a directory entered in one exchange came out.
enum class AtOnce {
  entered,     // listed, its entries queried
  unreadable,  // the failure says why, as the steps one by one would have found it
  by_steps,    // the helper gave the directory another number: take the steps one by one
};

// The walk's helper's channel and how its pipelined calls run.
struct Conversation {
  internal::Channel& channel;
  bool batch_scheduling;
  bool tolerate_pauses;
};

class Walk {
 public:
  Walk(Helper& helper, const Conversation& conversation, const WalkVisitor& visitor,
       const WalkOptions& options)
      : h_(helper), conversation_(conversation), visitor_(visitor), options_(options) {}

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
  bool enter_by_steps(const WalkEntry& dir, int32_t flags);
  AtOnce enter_at_once(const WalkEntry& dir, int32_t flags, int32_t fd, Level& level,
                       Status& failure, bool& changed);
  void query_dangling(const std::string& base, std::vector<Child>& children);

  Helper& h_;
  const Conversation conversation_;
  const WalkVisitor& visitor_;
  const WalkOptions options_;
  std::vector<Level> levels_;
  std::optional<bool> anchors_;  // whether /proc/self/fd/N leads to the held directory
  // The number that the helper gave the last directory it opened: it closes that one before it
  // opens the next, which then gets the same number, the lowest free.
  std::optional<int32_t> last_fd_;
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
  if (anchors_.value_or(false) && last_fd_) {
    Level level;
    Status failure;
    bool changed = false;
    switch (enter_at_once(dir, flags, *last_fd_, level, failure, changed)) {
      case AtOnce::entered:
        level.self = dir;
        levels_.push_back(std::move(level));
        return true;
      case AtOnce::unreadable:
        return unreadable(dir, failure, changed);
      case AtOnce::by_steps:
        break;
    }
  }
  return enter_by_steps(dir, flags);
}

// The first directory, and any that the helper numbers otherwise: open, check, list and query,
// each step once the one before it has answered.
bool Walk::enter_by_steps(const WalkEntry& dir, int32_t flags) {
  const Status opened = h_.open(dir.path, flags);
  if (opened.result < 0) return unreadable(dir, opened);
  last_fd_ = opened.result;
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

// READDIRs sent ahead of the names that came back: each past the end is a request wasted. Most
// directories of a source tree hold about ten entries: four ahead until eight names came, then
// sixteen, with the status queries of the names that came keeping the window full meanwhile.
// Against eight throughout: 8 % fewer system calls over a tree made like /usr/include.
constexpr size_t kListingAhead = 4;
constexpr size_t kLargeListingAhead = 16;
constexpr size_t kLargeListing = 8;

// The steps of enter_by_steps in one exchange, through the number the directory is expected to
// get: REQ_OPEN, REQ_FSTAT, REQ_OPENDIR of /proc/self/fd/N, READDIRs, a status query through
// /proc/self/fd/N/NAME as each name comes, REQ_CLOSEDIR after the end. Nothing that follows the
// open is taken unless the open answered that number and the held directory is the one seen;
// otherwise the rest in flight is drained and ignored.
AtOnce Walk::enter_at_once(const WalkEntry& dir, int32_t flags, int32_t fd, Level& level,
                           Status& failure, bool& changed) {
  const std::string base = "/proc/self/fd/" + std::to_string(fd);
  const bool follow = options_.follow == Follow::always;
  const std::string open_request =
      internal::encode<REQ_OPEN>(flags, uint16_t{0}, dir.path).head.bytes();
  static const std::string fstat_request = internal::encode<REQ_FSTAT>().head.bytes();
  static const std::string read_request = internal::encode<REQ_READDIR>().head.bytes();
  static const std::string close_request = internal::encode<REQ_CLOSEDIR>().head.bytes();
  static const internal::ReplyShape fstat_shape = internal::ReplyShape::expected(fstat_request);
  static const internal::ReplyShape read_shape = internal::ReplyShape::expected(read_request);
  static const internal::ReplyShape close_shape = internal::ReplyShape::expected(close_request);
  const std::string list_request = internal::encode<REQ_OPENDIR>(base).head.bytes();
  const internal::ReplyShape open_shape = internal::ReplyShape::expected(open_request);
  const internal::ReplyShape list_shape = internal::ReplyShape::expected(list_request);

  AtOnce outcome = AtOnce::entered;
  bool abandoned = false;  // the rest in flight is ignored
  int step = 0;            // open, fstat, opendir sent
  size_t reads_in_flight = 0;
  bool ended = false, close_sent = false;
  size_t queried = 0, answered = 0;  // status queries sent and answered
  std::string path = base + "/";
  auto give_up = [&](AtOnce why, const Status& s = {}) {
    outcome = why;
    failure = s;
    abandoned = true;
  };
  internal::pipeline(
      conversation_.channel, conversation_.batch_scheduling, conversation_.tolerate_pauses,
      [&]() -> std::optional<internal::Outgoing> {
        if (abandoned) return std::nullopt;
        switch (step) {
          case 0:
            ++step;
            return internal::Outgoing{open_request, {}, open_shape};
          case 1:
            ++step;
            return internal::Outgoing{fstat_request, {}, fstat_shape};
          case 2:
            ++step;
            return internal::Outgoing{list_request, {}, list_shape};
          default:
            break;
        }
        const size_t ahead =
            level.children.size() < kLargeListing ? kListingAhead : kLargeListingAhead;
        if (!ended && reads_in_flight < ahead) {
          ++reads_in_flight;
          return internal::Outgoing{read_request, {}, read_shape};
        }
        if (ended && !close_sent) {
          close_sent = true;
          return internal::Outgoing{close_request, {}, close_shape};
        }
        if (queried == level.children.size()) return std::nullopt;
        path.resize(base.size() + 1);
        path += level.children[queried++].name;
        std::string request =
            (follow ? internal::encode<REQ_STAT>(path) : internal::encode<REQ_LSTAT>(path))
                .head.bytes();
        const internal::ReplyShape shape = internal::ReplyShape::expected(request);
        return internal::Outgoing{std::move(request), {}, shape};
      },
      [&](const Reply& r) {
        const uint32_t code = r.header.code;
        if (code == REQ_READDIR) --reads_in_flight;
        if (abandoned) return;
        switch (code) {
          case REQ_OPEN: {
            const Status s = internal::status_of(r);
            if (s.result < 0) {
              give_up(AtOnce::unreadable, s);
            } else if (s.result != fd) {
              last_fd_ = s.result;
              give_up(AtOnce::by_steps);
            }
            return;
          }
          case REQ_FSTAT: {
            const StatReply held = internal::stat_of(r);
            if (!held.ok()) {
              give_up(AtOnce::unreadable, held);
            } else if (!same_file(held.st, dir.status.st)) {
              changed = true;
              give_up(AtOnce::unreadable);
            }
            return;
          }
          case REQ_OPENDIR:
          case REQ_CLOSEDIR: {
            const Status s = internal::status_of(r);
            if (!s.ok()) give_up(AtOnce::unreadable, s);
            return;
          }
          case REQ_READDIR: {
            EntryReply e = internal::entry_of(r);
            if (ended) return;
            if (e.result == 0 && e.listing_open) {
              if (e.name != "." && e.name != "..")
                level.children.push_back({std::move(e.name), {}});
              return;
            }
            ended = true;
            if (e.error != 0) give_up(AtOnce::unreadable, e);
            return;
          }
          default:
            level.children[answered++].status = internal::stat_of(r);
        }
      });
  if (outcome == AtOnce::entered && follow) query_dangling(base, level.children);
  return outcome;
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
  std::vector<Child> out(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].name = std::move(names[i]);
    out[i].status = status[i];
  }
  if (follow) query_dangling(base, out);
  return out;
}

// Where links are followed, a link that leads nowhere is reported as the link.
void Walk::query_dangling(const std::string& base, std::vector<Child>& children) {
  std::vector<size_t> dangling;
  std::vector<std::string> again;
  for (size_t i = 0; i < children.size(); ++i) {
    const StatReply& s = children[i].status;
    if (!s.ok() && (s.error == ENOENT || s.error == ELOOP)) {
      dangling.push_back(i);
      again.push_back(joined(base, children[i].name));
    }
  }
  if (again.empty()) return;
  std::vector<StatReply> links = h_.stat_many(again, false);
  for (size_t j = 0; j < dangling.size(); ++j) {
    if (links[j].ok()) children[dangling[j]].status = links[j];
  }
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
  const Conversation conversation{walker.impl_->channel, walker.impl_->batch_scheduling,
                                  walker.impl_->tolerate_pauses};
  return Walk(walker, conversation, visitor, options).run(root);
}

}  // namespace zfa
