// SPDX-License-Identifier: MIT
// mv's move to another file system: what rename cannot take there is made anew beside the
// destination, renamed over it, and the source removed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

#include "anchored.h"
#include "args.h"
#include "copy.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"
#include "started_helpers.h"

namespace zfa::cli {
namespace {

// What a move made beside its destination (a copy, a link) and has not yet renamed over it.
// Whatever ends the move before that, the fresh file goes: by the session's helper where it
// can still talk, else by a helper started afresh under the identity that made the file; and
// a signal that ends zfa meanwhile removes it first (started_helpers.h). Where none can, the
// message names it.
class PartialCopy {
 public:
  explicit PartialCopy(Session& s) : s_(s) {}
  ~PartialCopy() {
    if (name_.empty()) return;
    const Status r = remove();
    nothing_left_behind();
    if (r.result != 0 && r.error != ENOENT)
      complain("cannot remove the partial copy " + quote(name_), r.error);
  }
  PartialCopy(const PartialCopy&) = delete;
  PartialCopy& operator=(const PartialCopy&) = delete;

  void made(const std::string& name) {
    name_ = name;
    made_by_ = identity_in_force(s_);
    leave_nothing_behind(name_, made_by_);
  }
  // Renamed over its destination, or removed: nothing is left to remove.
  void gone() {
    nothing_left_behind();
    name_.clear();
  }
  const std::string& name() const { return name_; }

 private:
  Status remove() noexcept {
    Status r{-1, 0};
    try {
      if (!s_.helper->failed()) r = s_.helper->unlink(name_);
    } catch (...) {
      // The session's conversation broke just now: a helper afresh takes over.
    }
    if (r.result == 0 || r.error == ENOENT) return r;
    try {
      OwnedHelper afresh(Helper::start(s_.options));
      Status switched = afresh.set_identity(made_by_.uid, made_by_.gid);
      return switched.ok() ? afresh.unlink(name_) : switched;
    } catch (...) {
      return r;
    }
  }

  Session& s_;
  std::string name_;
  Identity made_by_;
};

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
// when the owner or group changes, as cp's --preserve=mode drops them (kept_mode); where they
// stay, they are set through the descriptor.
Status copy_across(Session& s, const std::string& from, const std::string& to,
                   const struct stat& seen, PartialCopy& fresh, std::string& why) {
  std::optional<OwnedHelper> reader = second_helper(s);
  if (!reader) return {-1, EPERM};
  struct stat opened {};
  if (why = open_source(*reader, from, seen, opened); !why.empty()) return {-1, 0};
  const mode_t mode = opened.st_mode & 07777;
  DataReply made = s.helper->mkstemp(directory_part(to) + ".zfa.XXXXXX",
                                     static_cast<uint16_t>(mode & ~(S_ISUID | S_ISGID)));
  if (made.result < 0) return made;
  fresh.made(made.data);
  Held held;
  static_cast<Status&>(held) = made;
  Status r = made;
  StatReply copy = s.helper->fstat();
  if (copy.result != 0) r = copy;
  if (r.result >= 0) r = stream_between(*reader, *s.helper);
  // The set-id bits come after the bytes: a write by anyone but root clears them.
  const mode_t keep =
      kept_mode(opened.st_mode, 0, opened.st_uid, opened.st_gid, copy.st.st_uid, copy.st.st_gid);
  if (r.result >= 0 && (keep & (S_ISUID | S_ISGID)) != 0) {
    r = change_mode_held(*s.helper, held, static_cast<uint16_t>(keep));
    if (r.error == kNoAnchoredForm) why = "this system cannot keep its set-id bits safely";
  }
  reader->close();
  Status closed = s.helper->close();
  return r.result < 0 ? r : closed;
}

// Takes `fresh` (made beside `to`) over `to`, then removes `from`; `fresh` goes on a failure.
Status finish_move(Session& s, PartialCopy& fresh, const std::string& from, const std::string& to,
                   Status r, std::string& why) {
  if (r.result >= 0) r = s.helper->rename(fresh.name(), to);
  if (r.result != 0) return r;  // the fresh file goes with `fresh`
  fresh.gone();
  r = s.helper->unlink(from);
  if (r.result != 0) why = "copied, but cannot remove " + quote(from);
  return r;
}

}  // namespace

Status move_across(Session& s, const std::string& from, const std::string& to,
                   const struct stat& st, std::string& why) {
  PartialCopy fresh(s);
  if (S_ISLNK(st.st_mode)) {
    DataReply target = s.helper->readlink(from);
    if (target.result < 0) return target;
    std::string name;
    Status r = make_beside(
        to, [&](const std::string& n) { return s.helper->symlink(target.data, n); }, name);
    if (r.result != 0) return r;
    fresh.made(name);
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
  if (!why.empty() && fresh.name().empty()) return r;
  return finish_move(s, fresh, from, to, why.empty() ? r : Status{-1, r.error}, why);
}

}  // namespace zfa::cli
