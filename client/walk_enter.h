// SPDX-License-Identifier: MIT
// Entering a directory of a tree walk on one helper: opened, checked against the status that was
// seen of it, listed and its entries queried through the held descriptor. The walk's own helper
// and every helper that enters directories ahead of the visits do it so.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "zfa/client.h"

namespace zfa::internal {

struct Ahead;

// An entry of a directory that was entered, and, where it may be entered ahead of its visit,
// what is known of that (see walk_ahead.h).
struct Child {
  std::string name;
  StatReply status;
  std::shared_ptr<Ahead> ahead;
  bool queried = true;  // false: left unqueried by the leaf rule (WalkOptions::names_only)
};

// What entering a directory found: its entries, or why it could not be entered.
struct Entered {
  bool ok = false;
  std::vector<Child> children;
  Status failure;        // not ok: the call that failed, or none where `changed` says why
  bool changed = false;  // the name led to another directory than the one seen
};

// A helper's channel and how its pipelined calls run.
struct Conversation {
  Channel& channel;
  bool batch_scheduling;
  bool tolerate_pauses;
};

std::string joined(const std::string& dir, const std::string& name);

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Enters directories one after another on one helper, which it uses for nothing else: it
// remembers the number that helper gives directories, so that after the first each directory is
// entered in one pipelined exchange.
class Entering {
 public:
  // `follow_entries`: the entries are queried with stat (WalkOptions::Follow::always), else lstat.
  // `names_only`: WalkOptions::names_only, taken only where links are not followed.
  Entering(Helper& helper, const Conversation& conversation, bool follow_entries,
           bool names_only = false)
      : h_(helper),
        conversation_(conversation),
        follow_entries_(follow_entries),
        names_only_(names_only && !follow_entries) {}

  // Enters the directory at `path` whose status query saw `seen`; `follow`: a link at `path` is
  // followed. Throws ChannelError when the conversation breaks.
  Entered enter(const std::string& path, const struct stat& seen, bool follow);

 private:
  // How a directory entered in one exchange came out.
  enum class AtOnce {
    entered,     // listed, its entries queried
    unreadable,  // the failure says why, as the steps one by one would have found it
    by_steps,    // the helper gave the directory another number: take the steps one by one
  };

  Entered by_steps(const std::string& path, const struct stat& seen, int32_t flags);
  AtOnce at_once(const std::string& path, const struct stat& seen, int32_t flags, int32_t fd,
                 Entered& out);
  // The name under which the helper reaches the entries of the directory it holds as its current
  // file: through the descriptor where the platform offers it.
  std::string held_name(int32_t fd, const std::string& path, const struct stat& held);
  // The entries' status queries through `base`, those the leaf rule leaves out excepted.
  std::vector<Child> entries(const std::string& base, std::vector<std::string> names,
                             std::optional<size_t> subdirectories);
  void query_dangling(const std::string& base, std::vector<Child>& children);
  // How many subdirectories the held directory `held` holds by its link count, where the leaf
  // rule may trust it; empty: every entry is queried.
  std::optional<size_t> subdirectories(const struct stat& held) const;
  // Whether the file system of the held directory `fd` (device `dev`) counts subdirectories in
  // its link counts, remembered per device.
  void learn_file_system(int32_t fd, dev_t dev);

  Helper& h_;
  const Conversation conversation_;
  const bool follow_entries_;
  const bool names_only_;
  // Per device: whether its link counts may be trusted (known after its first directory).
  std::map<dev_t, bool> counts_subdirectories_;
  std::optional<bool> anchors_;  // whether /proc/.../fd/N leads to the held directory
  // The number that the helper gave the last directory it opened: it closes that one before it
  // opens the next, which then gets the same number, the lowest free.
  std::optional<int32_t> last_fd_;
};

}  // namespace zfa::internal
