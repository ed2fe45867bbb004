// SPDX-License-Identifier: MIT
// The single-file copy: the source held open by a second helper, the destination by the
// session's, each checked to be the file looked at before a byte moves.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "anchored.h"
#include "args.h"
#include "copy.h"
#include "diagnostics.h"
#include "modes.h"
#include "quote.h"
#include "started_helpers.h"

namespace zfa::cli {
namespace {

// The bytes of the held source into the held destination: by REQ_COPY, the kernel's copy, where
// the destination's helper can name the source's descriptor (neither has switched identity),
// else through zfa.
Status copy_held(Session& s, Helper& reader, int32_t source, const Held& destination,
                 bool kernel_copy) {
  Status r{-1, kNoAnchoredForm};
  if (kernel_copy && kDescriptorNames && at_start_identity(s)) {
    r = s.helper->copy(descriptor_name(reader.pid(), source), descriptor_name(destination.fd()), 0);
  }
  // EINVAL: the name reached another descriptor than the file held (a helper started through a
  // program that stands between); the two held are never the same file.
  if (r.result == 0 ||
      (r.error != kNoAnchoredForm && r.error != EACCES && r.error != EPERM && r.error != EINVAL)) {
    return r;
  }
  // REQ_COPY empties a regular destination itself; here it is emptied through its descriptor.
  if (S_ISREG(destination.st.st_mode) && destination.st.st_size > 0) {
    if (Status t = s.helper->truncate(0); t.result != 0) return t;
  }
  return stream_between(reader, *s.helper);
}

// The destination of one copy, held open for writing: created exclusively without following a
// link when it was missing, else opened as cp opens it and checked to be the file looked at;
// with -f, one that cannot be opened is removed and made anew. `skipped` with -n when a name
// appeared there meanwhile. 1 after a diagnostic.
int open_copy_destination(Session& s, const CopyWay& way, const CopyTarget& to,
                          const struct stat& src, const StatReply& dst, Held& out, bool& skipped) {
  bool fresh = dst.result != 0;
  out = fresh ? create_exclusive(*s.helper, to.name, O_WRONLY, copy_mode(s, way, src))
              : open_checked(*s.helper, to.name, O_WRONLY | O_NONBLOCK, &dst.st);
  if (fresh && out.result < 0 && out.error == EEXIST && way.no_clobber) {
    skipped = true;
    return 0;
  }
  if (!fresh && !out.replaced && out.result < 0 && way.force) {
    if (remove_in_the_way(s, way, to.name, to.shown) != 0) return 1;
    fresh = true;
    out = create_exclusive(*s.helper, to.name, O_WRONLY, copy_mode(s, way, src));
  }
  if (out.replaced) {
    return complain("cannot open " + quote(to.shown) + " for writing: it was replaced after it " +
                    "was looked at");
  }
  if (out.result >= 0) return 0;
  int error = out.error;
  // A name with a trailing slash that names nothing is no directory, as cp says.
  if (error == EISDIR && to.shown.ends_with('/') && fresh) error = ENOTDIR;
  // A FIFO opened without waiting for a reader (cp would wait) refuses when none is there.
  if (!fresh && error == ENXIO && S_ISFIFO(dst.st.st_mode)) {
    return complain("cannot write to " + quote(to.shown) +
                    ": it is a FIFO that no process is reading, and zfa does not wait for one");
  }
  // cp names a file that is there but cannot be opened so too.
  return complain("cannot create regular file " + quote(to.shown), error);
}

}  // namespace

Status keep_mode(Session& s, const Held& out, const struct stat& src) {
  mode_t old = out.st.st_mode;
  if ((old & 07000) != 0) {
    StatReply now = s.helper->fstat();
    if (now.result == 0) old = now.st.st_mode;
  }
  const mode_t mode =
      kept_mode(src.st_mode, old, src.st_uid, src.st_gid, out.st.st_uid, out.st.st_gid);
  if ((old & 07777) == mode) return {};
  return change_mode_held(*s.helper, out, static_cast<uint16_t>(mode));
}

bool dangling_link(Session& s, const std::string& path, const std::string& shown) {
  StatReply link = s.helper->lstat(path);
  if (link.result != 0 || !S_ISLNK(link.st.st_mode)) return false;
  complain("not writing through dangling symlink " + quote(shown));
  return true;
}

bool is_shared(const CopyWay& way, const StatReply& dst) {
  return way.keep.links && dst.result == 0 && S_ISREG(dst.st.st_mode) && dst.st.st_nlink > 1;
}

int same_file_refused(const std::string& from, const std::string& to) {
  return complain(quote(from) + " and " + quote(to) + " are the same file");
}

int remove_in_the_way(Session& s, const CopyWay& way, const std::string& name,
                      const std::string& shown) {
  if (Status r = s.helper->unlink(name); r.result != 0) {
    return complain("cannot remove " + quote(shown), r.error);
  }
  if (way.verbose) std::printf("removed %s\n", quote(shown).c_str());
  return 0;
}

bool say_copy(const CopyWay& way, const std::string& from, const std::string& to) {
  if (!way.verbose) return false;
  clear_progress_line();
  std::printf("%s -> %s\n", quote(from).c_str(), quote(to).c_str());
  return true;
}

uint16_t copy_mode(const Session& s, const CopyWay& way, const struct stat& src) {
  if (way.mode) return new_file_mode(*way.mode, s.umask);
  if (way.keep.mode) return static_cast<uint16_t>(src.st_mode & 01777);
  return new_file_mode(way.keep.mode_default ? src.st_mode & 0777 : 0666, s.umask);
}

mode_t kept_mode(mode_t src, mode_t old, uid_t src_uid, gid_t src_gid, uid_t uid, gid_t gid) {
  if ((src & 07000) == 0) return (src & 0777) | (old & 07000);
  mode_t mode = src & 07777;
  if (uid != src_uid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (gid != src_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

int32_t hold_source(Session& s, std::optional<OwnedHelper>& reader, const std::string& from,
                    const struct stat& src) {
  if (!reader) {
    std::optional<OwnedHelper> second = second_helper(s);
    if (!second) return -1;
    reader.emplace(std::move(*second));
  }
  Held in = open_checked(*reader, from, O_RDONLY | O_NONBLOCK, &src);
  if (in.replaced) {
    complain("skipping file " + quote(from) + ", as it was replaced while being copied");
    return -1;
  }
  if (in.result < 0) {
    complain("cannot open " + quote(from) + " for reading", in.error);
    return -1;
  }
  return in.fd();
}

int fill_copy(Session& s, Helper& reader, const CopyWay& way, int32_t source,
              const std::string& from, const CopyTarget& to, const struct stat& src,
              const StatReply& dst, bool& copied, struct stat* made, bool kernel_copy) {
  Held out;
  bool skipped = false;
  int status = open_copy_destination(s, way, to, src, dst, out, skipped);
  if (status != 0 || skipped) return status;
  Status r = copy_held(s, reader, source, out, kernel_copy);
  if (r.result == 0 && way.keep.mode) r = keep_mode(s, out, src);
  if (r.result != 0) {
    status = complain("cannot copy " + quote(from) + " to " + quote(to.shown), r.error);
  }
  copied = status == 0;
  if (made != nullptr) *made = out.st;
  s.helper->close();
  return status;
}

int copy_one(Session& s, std::optional<OwnedHelper>& reader, const CopyWay& way,
             const std::string& from, const CopyTarget& to, const struct stat& src,
             const StatReply& dst, bool& copied, struct stat* made) {
  const int32_t source = hold_source(s, reader, from, src);
  if (source < 0) return 1;
  if (dst.result != 0 && dst.error == ENOENT && dangling_link(s, to.name, to.shown)) {
    reader->close();
    return 1;
  }
  const int status = fill_copy(s, *reader, way, source, from, to, src, dst, copied, made);
  reader->close();
  return status;
}

int link_to_copy(Session& s, const std::string& copy, const struct stat& made,
                 const std::string& to, bool& linked) {
  StatReply now = s.helper->lstat(copy);
  if (now.result != 0 || !same_file(now.st, made)) return 0;  // copied again instead
  const std::string failed = "cannot create hard link " + quote(to) + " to " + quote(copy);
  Status r = s.helper->link(copy, to);
  if (r.result != 0) return complain(failed, r.error);
  now = s.helper->lstat(to);
  if (now.result != 0 || !same_file(now.st, made)) {
    s.helper->unlink(to);
    return complain(failed + ": it was replaced after it was made");
  }
  linked = true;
  return 0;
}

}  // namespace zfa::cli
