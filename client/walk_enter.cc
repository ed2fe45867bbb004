// SPDX-License-Identifier: MIT
// Entering a directory: opened, checked, listed and its entries queried through the held
// descriptor, all in one pipelined exchange once the number the helper gives directories is
// known.
#include "walk_enter.h"

#include <errno.h>
#include <fcntl.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "decode.h"
#include "encode.h"
#include "exchange.h"
#include "listing_ahead.h"

namespace zfa::internal {

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Entered Entering::enter(const std::string& path, const struct stat& seen, bool follow) {
  const int32_t flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  if (anchors_.value_or(false) && last_fd_) {
    Entered out;
    switch (at_once(path, seen, flags, *last_fd_, out)) {
      case AtOnce::entered:
        out.ok = true;
        learn_file_system(*last_fd_, seen.st_dev);
        return out;
      case AtOnce::unreadable:
        out.ok = false;
        out.children.clear();
        return out;
      case AtOnce::by_steps:
        break;
    }
  }
  return by_steps(path, seen, flags);
}

std::optional<size_t> Entering::subdirectories(const struct stat& held) const {
  if (!names_only_ || held.st_nlink < 2) return std::nullopt;
  const auto known = counts_subdirectories_.find(held.st_dev);
  if (known == counts_subdirectories_.end() || !known->second) return std::nullopt;
  return static_cast<size_t>(held.st_nlink - 2);
}

namespace {

#if defined(__linux__)
// File systems whose directories' link counts do not count their subdirectories (1, or the
// entries of any kind).
bool counts_no_subdirectories(decltype(statfs::f_type) type) {
  switch (type) {
    case BTRFS_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case UDF_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}
#endif

}  // namespace

// Told by statfs of the helper's descriptor through /proc/PID/fd/N, from this process: only
// where PID is proven to be the helper (from here /proc/self would be this process's own
// descriptor N), and only where this process may look at the helper's descriptors (root, or
// the helper's own user while it has not switched). Where it cannot tell, the link counts are
// trusted, as find trusts them.
void Entering::learn_file_system(int32_t fd, dev_t dev) {
  if (!names_only_ || counts_subdirectories_.count(dev) != 0) return;
  bool counts = true;
#if defined(__linux__)
  const std::string held = h_.query_name(fd);
  struct statfs fs {};
  if (held.rfind("/proc/self/", 0) != 0 && statfs(held.c_str(), &fs) == 0)
    counts = !counts_no_subdirectories(fs.f_type);
#else
  (void)fd;
#endif
  counts_subdirectories_[dev] = counts;
}

namespace {

Entered failed(const Status& failure, bool changed = false) {
  Entered out;
  out.failure = failure;
  out.changed = changed;
  return out;
}

}  // namespace

// The first directory, and any that the helper numbers otherwise: open, check, list and query,
// each step once the one before it has answered.
Entered Entering::by_steps(const std::string& path, const struct stat& seen, int32_t flags) {
  const Status opened = h_.open(path, flags);
  if (opened.result < 0) return failed(opened);
  last_fd_ = opened.result;
  const StatReply held = h_.fstat();
  if (!held.ok()) return failed(held);
  if (!same_file(held.st, seen)) return failed({}, true);
  learn_file_system(opened.result, held.st.st_dev);

  const std::string base = held_name(opened.result, path, held.st);
  ListReply listed = h_.list_directory(base);
  if (!listed.ok()) return failed(listed);
  std::vector<std::string> names;
  names.reserve(listed.names.size());
  for (std::string& name : listed.names) {
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  Entered out;
  out.ok = true;
  out.children = entries(base, std::move(names), subdirectories(held.st));
  return out;
}

// The steps of by_steps in one exchange, through the number the directory is expected to get:
// REQ_OPEN, REQ_FSTAT, REQ_OPENDIR of /proc/PID/fd/N, READDIRs, a status query through
// /proc/PID/fd/N/NAME as each name comes (PID the helper's where it is proven, else "self"),
// REQ_CLOSEDIR after the end. Nothing that follows the open is taken unless the open answered that
// number and the held directory is the one seen; otherwise the rest in flight is drained and
// ignored.
Entering::AtOnce Entering::at_once(const std::string& dir, const struct stat& seen, int32_t flags,
                                   int32_t fd, Entered& out) {
  const std::string base = h_.query_name(fd);
  const bool follow = follow_entries_;
  const std::string open_request = encode<REQ_OPEN>(flags, uint16_t{0}, dir).head.bytes();
  static const std::string fstat_request = encode<REQ_FSTAT>().head.bytes();
  static const std::string read_request = encode<REQ_READDIR>().head.bytes();
  static const std::string close_request = encode<REQ_CLOSEDIR>().head.bytes();
  static const ReplyShape fstat_shape = ReplyShape::expected(fstat_request);
  static const ReplyShape read_shape = ReplyShape::expected(read_request);
  static const ReplyShape close_shape = ReplyShape::expected(close_request);
  const std::string list_request = encode<REQ_OPENDIR>(base).head.bytes();
  const ReplyShape open_shape = ReplyShape::expected(open_request);
  const ReplyShape list_shape = ReplyShape::expected(list_request);

  std::vector<Child>& children = out.children;
  AtOnce outcome = AtOnce::entered;
  bool abandoned = false;                  // the rest in flight is ignored
  int step = 0;                            // open, fstat, opendir sent
  size_t reads_in_flight = 0, listed = 0;  // READDIRs in flight, and answered with an entry
  bool ended = false, close_sent = false;
  size_t queried = 0, answered = 0;  // status queries sent and answered
  // The leaf rule: once as many subdirectories as the held directory's link count says have
  // answered, the other entries are left unqueried.
  std::optional<size_t> subdirectories;
  size_t directories = 0;
  std::string path = base + "/";
  auto give_up = [&](AtOnce why, const Status& s = {}) {
    outcome = why;
    out.failure = s;
    abandoned = true;
  };
  pipeline(
      conversation_.channel, conversation_.batch_scheduling, conversation_.tolerate_pauses,
      [&]() -> std::optional<Outgoing> {
        if (abandoned) return std::nullopt;
        switch (step) {
          case 0:
            ++step;
            return Outgoing{open_request, {}, open_shape};
          case 1:
            ++step;
            return Outgoing{fstat_request, {}, fstat_shape};
          case 2:
            ++step;
            return Outgoing{list_request, {}, list_shape};
          default:
            break;
        }
        // The status queries of the names that came keep the window full meanwhile.
        if (!ended && reads_in_flight < reads_ahead(listed)) {
          ++reads_in_flight;
          return Outgoing{read_request, {}, read_shape};
        }
        if (ended && !close_sent) {
          close_sent = true;
          return Outgoing{close_request, {}, close_shape};
        }
        if (queried == children.size()) return std::nullopt;
        if (subdirectories && directories >= *subdirectories) return std::nullopt;
        path.resize(base.size() + 1);
        path += children[queried++].name;
        std::string request =
            (follow ? encode<REQ_STAT>(path) : encode<REQ_LSTAT>(path)).head.bytes();
        const ReplyShape shape = ReplyShape::expected(request);
        return Outgoing{std::move(request), {}, shape};
      },
      [&](const Reply& r) {
        const uint32_t code = r.header.code;
        if (code == REQ_READDIR) --reads_in_flight;
        if (abandoned) return;
        switch (code) {
          case REQ_OPEN: {
            const Status s = status_of(r);
            if (s.result < 0) {
              give_up(AtOnce::unreadable, s);
            } else if (s.result != fd) {
              last_fd_ = s.result;
              give_up(AtOnce::by_steps);
            }
            return;
          }
          case REQ_FSTAT: {
            const StatReply held = stat_of(r);
            if (!held.ok()) {
              give_up(AtOnce::unreadable, held);
            } else if (!same_file(held.st, seen)) {
              out.changed = true;
              give_up(AtOnce::unreadable);
            } else {
              subdirectories = this->subdirectories(held.st);
            }
            return;
          }
          case REQ_OPENDIR:
          case REQ_CLOSEDIR: {
            const Status s = status_of(r);
            if (!s.ok()) give_up(AtOnce::unreadable, s);
            return;
          }
          case REQ_READDIR: {
            EntryReply e = entry_of(r);
            if (ended) return;
            if (e.result == 0 && e.listing_open) {
              ++listed;
              if (e.name != "." && e.name != "..") children.push_back({std::move(e.name), {}, {}});
              return;
            }
            ended = true;
            if (e.error != 0) give_up(AtOnce::unreadable, e);
            return;
          }
          default: {
            StatReply& s = children[answered++].status;
            s = stat_of(r);
            if (s.ok() && S_ISDIR(s.st.st_mode)) ++directories;
          }
        }
      });
  for (size_t i = queried; i < children.size(); ++i)
    children[i].queried = false;
  if (outcome == AtOnce::entered && follow) query_dangling(base, children);
  return outcome;
}

std::string Entering::held_name(int32_t fd, const std::string& path, const struct stat& held) {
#ifdef __linux__
  // Only listed and queried through: /proc/PID/fd/N where the helper's pid is proven.
  const std::string anchor = h_.query_name(fd);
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

// Where the leaf rule holds, the status queries go in rounds of this many, each sent once the
// round before has told how many subdirectories are left to find.
constexpr size_t kLeafRound = 16;

std::vector<Child> Entering::entries(const std::string& base, std::vector<std::string> names,
                                     std::optional<size_t> subdirectories) {
  std::vector<Child> out(names.size());
  size_t queried = 0, directories = 0;
  while (queried < names.size() && (!subdirectories || directories < *subdirectories)) {
    const size_t round =
        subdirectories ? std::min(kLeafRound, names.size() - queried) : names.size() - queried;
    std::vector<std::string> paths;
    paths.reserve(round);
    for (size_t i = queried; i < queried + round; ++i)
      paths.push_back(joined(base, names[i]));
    const std::vector<StatReply> status = h_.stat_many(paths, follow_entries_);
    for (size_t k = 0; k < round; ++k) {
      out[queried + k].status = status[k];
      if (status[k].ok() && S_ISDIR(status[k].st.st_mode)) ++directories;
    }
    queried += round;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].name = std::move(names[i]);
    out[i].queried = i < queried;
  }
  if (follow_entries_) query_dangling(base, out);
  return out;
}

// Where links are followed, a link that leads nowhere is reported as the link.
void Entering::query_dangling(const std::string& base, std::vector<Child>& children) {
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

}  // namespace zfa::internal
