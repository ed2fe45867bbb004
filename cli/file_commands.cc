// SPDX-License-Identifier: MIT
// File subcommands: cat, put, cp, truncate.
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
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "anchored.h"
#include "cat_filter.h"
#include "cli.h"
#include "modes.h"
#include "names.h"
#include "progress.h"
#include "quote.h"

namespace zfa::cli {
namespace {

constexpr uint64_t kChunk = kTransferLimit;
constexpr uint64_t kProgressThreshold = 64ull << 20;  // smaller transfers show no progress
constexpr int kPreserve = 310, kNoPreserve = 311;

// A progress bar on standard error, for large transfers to or from a terminal user.
class Progress {
 public:
  // total: the expected bytes, or none when unknown.
  Progress(std::optional<uint64_t> total, bool unknown_is_large)
      : total_(total),
        shown_(isatty(STDERR_FILENO) && (total ? *total > kProgressThreshold : unknown_is_large)) {}
  ~Progress() {
    if (shown_ && drawn_) std::fputs("\r\033[K", stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool shown() const { return shown_; }
  void advance(uint64_t n) {
    done_ += n;
    if (!shown_) return;
    drawn_ = true;
    double mib = static_cast<double>(done_) / (1 << 20);
    if (!total_ || *total_ == 0) {
      std::fprintf(stderr, "\r%10.1f MiB", mib);
    } else {
      constexpr int kWidth = 30;
      uint64_t shown = std::min(done_, *total_);
      int filled = static_cast<int>(shown * kWidth / *total_);
      std::fprintf(stderr, "\r[%-*s] %3d%% %.1f / %.1f MiB", kWidth,
                   std::string(filled, '#').c_str(), static_cast<int>(shown * 100 / *total_), mib,
                   static_cast<double>(*total_) / (1 << 20));
    }
    std::fflush(stderr);
  }

 private:
  std::optional<uint64_t> total_;
  bool shown_;
  bool drawn_ = false;
  uint64_t done_ = 0;
};

bool write_out(std::string_view data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() || output_written();
}

// cat's output: through its options' filter when any is given.
CatFilter* cat_filter = nullptr;

bool cat_write(std::string_view data) {
  return cat_filter == nullptr ? write_out(data) : write_out(cat_filter->apply(data));
}

// Reads up to `chunk.size()` bytes, fewer only at the end of the input; false on a read error.
bool fill(int fd, std::string& chunk) {
  size_t have = 0;
  while (have < chunk.size()) {
    ssize_t k = ::read(fd, chunk.data() + have, chunk.size() - have);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) break;
    have += static_cast<size_t>(k);
  }
  chunk.resize(have);
  return true;
}

// The mode a new file gets: the helper runs with a file-creation mask of 0, so the user's is
// applied here.
uint16_t new_file_mode(const Session& s, mode_t mode) {
  return static_cast<uint16_t>(mode & ~s.umask & 07777);
}

bool standard_input_free(Session& s, const Command& c) {
  if (!s.stdin_taken) return true;
  complain(std::string(c.name) + ": standard input holds the batch; name a file instead of -");
  return false;
}

// cat's own standard input, copied to standard output.
int cat_local_input() {
  std::string chunk;
  for (;;) {
    chunk.resize(1 << 16);
    if (!fill(STDIN_FILENO, chunk)) return complain("-", errno);
    if (chunk.empty()) return 0;
    if (!cat_write(chunk)) return -1;
  }
}

// One file to standard output: 0, 1 after a failure of this file, -1 when the output failed.
// The data goes out as it arrives, through the library's pipelined reads (spliced from the reply
// pipe to the output where the two allow it), with pauses tolerated: whatever reads the output
// may stop for as long as it likes. The progress bar and cat's options need the data in hand:
// with either, the data comes a slice at a time instead.
int cat_one(Helper& helper, const std::string& path) {
  Status opened = helper.open(path, O_RDONLY);
  if (opened.result < 0) return complain(quote(path, false), opened.error);
  StatReply st = helper.fstat();
  std::optional<uint64_t> size;
  if (st.result == 0 && S_ISREG(st.st.st_mode)) size = static_cast<uint64_t>(st.st.st_size);
  Progress progress(size, false);
  helper.set_tolerate_pauses(true);
  if (!output_written()) return -1;  // what stdio holds goes first
  Status read;
  try {
    if (progress.shown() || cat_filter != nullptr) {
      read = helper.read_file([&](std::string_view piece) {
        if (!cat_write(piece)) throw std::system_error(EIO, std::generic_category());
        progress.advance(piece.size());
      });
    } else {
      read = helper.read_file(STDOUT_FILENO);
    }
  } catch (const std::system_error& e) {
    // The conversation ended with the read: nothing more goes to this helper.
    if (e.code().value() != EIO) write_failed(e.code().value());
    return -1;
  }
  const int status = read.result < 0 ? complain(quote(path, false), read.error) : 0;
  helper.close();
  return status;
}

int run_cat(Session& s, const Command& c, const Args& args) {
  CatFilter filter(args);
  cat_filter = filter.active() ? &filter : nullptr;
  struct Unset {
    ~Unset() { cat_filter = nullptr; }
  } unset;
  std::vector<std::string> files = args.operands;
  if (files.empty()) files.push_back("-");
  int status = 0;
  for (const auto& path : files) {
    if (path == "-" && !standard_input_free(s, c)) return 1;
    int r = path == "-" ? cat_local_input() : cat_one(*s.helper, path);
    if (r < 0) return 1;
    if (r != 0) status = 1;
  }
  if (cat_filter != nullptr && !write_out(filter.finish())) return 1;
  return status;
}

// Writes one chunk at the current file's position, completing short writes; 0 on success.
int put_chunk(Helper& helper, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    Status s = helper.write(data);
    if (s.result < 0) return complain("error writing " + quote(path), s.error);
    if (s.result == 0) return complain("error writing " + quote(path), EIO);
    data.remove_prefix(static_cast<size_t>(s.result));
  }
  return 0;
}

// The local source of put, checked completely before the destination is touched: it opens for
// reading and is a regular file or a stream. -1 after a diagnostic.
int open_local_source(const std::string& local, const std::string& shown_name, struct stat& st) {
  int in = STDIN_FILENO;
  if (local != "-" && (in = ::open(local.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    complain("cannot open " + quote(local) + " for reading", errno);
    return -1;
  }
  int error = fstat(in, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  bool stream =
      S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
  if (error != 0 || !stream) {
    if (error != 0) {
      complain("cannot read " + quote(shown_name), error);
    } else {
      complain("cannot read " + quote(shown_name) + ": not a regular file or a stream");
    }
    if (in != STDIN_FILENO) ::close(in);
    return -1;
  }
  return in;
}

// A link to nothing would make its target wherever it points: cp and put refuse to write
// through one. True after the diagnostic.
bool dangling_link(Session& s, const std::string& path, const std::string& shown) {
  StatReply link = s.helper->lstat(path);
  if (link.result != 0 || !S_ISLNK(link.st.st_mode)) return false;
  complain("not writing through dangling symlink " + quote(shown));
  return true;
}

// put's FILE as the helper's current file, open for writing and empty. One that was missing
// (`seen` failed with ENOENT) is created exclusively, without following a link planted there
// since; one that was there is opened as it stands, accepted only when it is the file looked
// at, and emptied through the descriptor. -1 after a diagnostic.
Status open_destination(Session& s, const std::string& path, const StatReply& seen) {
  Held out;
  if (seen.result != 0 && seen.error == ENOENT) {
    if (dangling_link(s, path, path)) return {-1, ENOENT};
    out = create_exclusive(*s.helper, path, O_WRONLY, new_file_mode(s, 0666));
  } else if (seen.result != 0) {
    static_cast<Status&>(out) = seen;
  } else {
    out = open_checked(*s.helper, path, O_WRONLY, &seen.st);
    if (out.result >= 0 && S_ISREG(out.st.st_mode)) {
      if (Status t = s.helper->truncate(0); t.result != 0) {
        s.helper->close();
        static_cast<Status&>(out) = t;
      }
    }
  }
  if (out.replaced) {
    complain("cannot open " + quote(path) + " for writing: it was replaced after it was looked at");
  } else if (out.result < 0) {
    complain("cannot open " + quote(path) + " for writing", out.error);
  }
  return out;
}

int run_put(Session& s, const Command& c, const Args& args) {
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.operands.size() > 2) return usage_error(c, "extra operand " + quote(args.operands[2]));
  const std::string path = args.operands[0];
  const std::string local = args.operands.size() == 2 ? args.operands[1] : "-";
  if (local == "-" && !standard_input_free(s, c)) return 1;
  const std::string shown_source = local == "-" ? "standard input" : local;
  struct stat st;
  int in = open_local_source(local, shown_source, st);
  if (in < 0) return 1;
  auto close_in = [&] {
    if (in != STDIN_FILENO) ::close(in);
  };
  StatReply dst = s.helper->stat(path);
  if (dst.result == 0 && same_file(dst.st, st)) {
    close_in();
    return complain(quote(shown_source) + " and " + quote(path) + " are the same file");
  }
  std::optional<uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);

  Status opened = open_destination(s, path, dst);
  if (opened.result < 0) {
    close_in();
    return 1;
  }
  Progress progress(size, !isatty(in));
  int status = 0;
  std::string chunk;
  for (;;) {
    chunk.resize(kChunk);
    if (!fill(in, chunk)) {
      status = complain("error reading " + quote(shown_source), errno);
      break;
    }
    if (chunk.empty()) break;
    if ((status = put_chunk(*s.helper, path, chunk)) != 0) break;
    progress.advance(chunk.size());
  }
  Status closed = s.helper->close();
  if (status == 0 && closed.result < 0) {
    status = complain("error closing " + quote(path), closed.error);
  }
  close_in();
  return status;
}

// The source of cp, held open by a second helper (started for the first source and kept for
// the others), opened as cp opens it (through a link) and accepted only when it is the file
// looked at. The helper's descriptor, or -1 after a diagnostic.
int32_t hold_source(Session& s, std::optional<Helper>& reader, const std::string& from,
                    const struct stat& src) {
  if (!reader && !(reader = second_helper(s))) return -1;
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

// The bytes of the held source into the held destination: by REQ_COPY, the kernel's copy, where
// the destination's helper can name the source's descriptor (neither has switched identity),
// else through zfa.
Status copy_held(Session& s, Helper& reader, int32_t source, const Held& destination,
                 bool kernel_copy = true) {
  Status r{-1, kNoAnchoredForm};
  if (kernel_copy && kDescriptorNames && s.uid == 0 && s.gid == 0) {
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

// What cp keeps of each source, from -p, --preserve and --no-preserve, the last counting.
struct Keep {
  bool mode = false, links = false, timestamps = false, ownership = false, xattr = false,
       context = false;
  bool mode_default = true;  // no --no-preserve=mode: a new copy gets the source's bits
};

// The words --preserve and --no-preserve take, in cp's order.
constexpr const char* kAttributes[] = {"mode",    "timestamps", "ownership", "links",
                                       "context", "xattr",      "all"};

// One attribute list into `keep`; false after the usage error.
bool take_attributes(const Command& c, const std::string& option, std::string_view list, bool on,
                     Keep& keep) {
  while (true) {
    const std::string word(list.substr(0, list.find(',')));
    bool all = false, known = false;
    for (const char* a : kAttributes)
      known = known || word == a;
    if (!known) {
      std::string valid;
      for (const char* a : kAttributes)
        valid += std::string("\n  - ") + quote_text(a);
      usage_error(c, "invalid argument " + quote_text(word) + " for " + quote_text(option) +
                         "\nValid arguments are:" + valid);
      return false;
    }
    all = word == "all";
    if (all || word == "mode") {
      keep.mode = on;
      keep.mode_default = on;
    }
    if (all || word == "timestamps") keep.timestamps = on;
    if (all || word == "ownership") keep.ownership = on;
    if (all || word == "links") keep.links = on;
    // -a and --preserve=all keep these where they can, silently, as cp does.
    if (word == "xattr") keep.xattr = on;
    if (word == "context") keep.context = on;
    if (all && !on) keep.xattr = keep.context = false;
    if (list.find(',') == std::string_view::npos) return true;
    list.remove_prefix(list.find(',') + 1);
  }
}

// What cp keeps, or why not: the helper cannot set times, owners or extended attributes, so
// asking to keep one is refused before anything is copied. -1 when cp goes on.
int read_keep(const Command& c, const Args& args, Keep& keep) {
  for (const auto& [key, value] : args.options) {
    if (key == 'p' || key == 'a' || (key == kPreserve && value.empty())) {
      keep.mode = keep.mode_default = keep.timestamps = keep.ownership = true;
      if (key == 'a') keep.links = true;
    } else if (key == 'd') {  // -d is --no-dereference --preserve=links
      keep.links = true;
    } else if (key == kPreserve || key == kNoPreserve) {
      const std::string option = key == kPreserve ? "--preserve" : "--no-preserve";
      if (!take_attributes(c, option, value, key == kPreserve, keep)) return c.usage_status;
    }
  }
  std::vector<std::string> lost;
  if (keep.timestamps) lost.push_back("timestamps");
  if (keep.ownership) lost.push_back("ownership");
  if (keep.xattr) lost.push_back("extended attributes");
  if (keep.context) lost.push_back("security context");
  if (lost.empty()) return -1;
  std::string names;
  for (size_t i = 0; i < lost.size(); ++i)
    names += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
  return complain("cp: cannot keep " + names +
                  ": the helper cannot set them, so nothing was copied");
}

// How cp goes about each file.
struct CopyWay {
  Keep keep;
  std::optional<uint16_t> mode;  // -m
  bool force = false, no_clobber = false, verbose = false;
};

// The permission bits a new copy is made with: -m, else the source's (set-id bits come later,
// and only with --preserve=mode), else with --no-preserve=mode those of a new file; less the
// umask unless the mode is kept.
uint16_t copy_mode(const Session& s, const CopyWay& way, const struct stat& src) {
  if (way.mode) return new_file_mode(s, *way.mode);
  if (way.keep.mode) return static_cast<uint16_t>(src.st_mode & 01777);
  return new_file_mode(s, way.keep.mode_default ? src.st_mode & 0777 : 0666);
}

// The mode --preserve=mode gives a copy whose mode is `old` now: the source's. cp gives a
// source without set-id or sticky bits only its permission bits, as an access list would, so a
// DEST that existed keeps its own such bits. Set-id bits of the source stay only where the copy
// has the source's owner (and group, for set-group-id).
mode_t kept_mode(mode_t src, mode_t old, uid_t src_uid, gid_t src_gid, uid_t uid, gid_t gid) {
  if ((src & 07000) == 0) return (src & 0777) | (old & 07000);
  mode_t mode = src & 07777;
  if (uid != src_uid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (gid != src_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// --preserve=mode through the destination's descriptor, after the bytes were written (which may
// have cleared set-id bits it had).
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

// Where one copy goes: the name the helper opens it by (DEST, or /proc/self/fd/N/NAME inside a
// held folder) and the name cp shows for it.
struct CopyTarget {
  std::string name, shown;
};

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
    if (Status r = s.helper->unlink(to.name); r.result != 0) {
      return complain("cannot remove " + quote(to.shown), r.error);
    }
    if (way.verbose) std::printf("removed %s\n", quote(to.shown).c_str());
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

// The held source's bytes into `to` (see open_copy_destination), with --preserve=mode's mode.
// 1 after a diagnostic; `copied` when a copy was made, with its status record in `made`.
// `kernel_copy` false: the kernel's copy was tried already and cannot name the source.
int fill_copy(Session& s, Helper& reader, const CopyWay& way, int32_t source,
              const std::string& from, const CopyTarget& to, const struct stat& src,
              const StatReply& dst, bool& copied, struct stat* made = nullptr,
              bool kernel_copy = true) {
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

// cp of one file. Both ends are held open while the bytes move: the source by a second helper,
// checked to be the file looked at; the destination by the session's helper (see
// open_copy_destination). A destination that is a link to nothing is refused once the source
// is open, as cp refuses it. 1 after a diagnostic; `copied` when a copy was made.
int copy_one(Session& s, std::optional<Helper>& reader, const CopyWay& way, const std::string& from,
             const CopyTarget& to, const struct stat& src, const StatReply& dst, bool& copied,
             struct stat* made = nullptr) {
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

// --preserve=links: a source that is another name of a file copied before becomes another
// name of that copy, when the copy is still the file made; the name made is kept only when it is
// that copy (another user may have swapped the first name meanwhile). 1 after a diagnostic;
// `linked` when it was done.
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

// A copy made, by the identity of its source: where --preserve=links finds it again.
struct CopyMade {
  dev_t dev;
  ino_t ino;
  std::string name;  // the source's last name, for the check that a source is named twice
  std::string to;
  struct stat st;
};

// How cp -r treats symbolic links among its sources: -P (the default with -r, and -d) copies
// them as links, -H follows those named as operands, -L follows every one; the last wins.
WalkOptions::Follow link_rule(const Args& args) {
  WalkOptions::Follow follow =
      args.has('r') || args.has('R') ? WalkOptions::Follow::never : WalkOptions::Follow::always;
  for (const auto& option : args.options) {
    if (option.first == 'P' || option.first == 'd') follow = WalkOptions::Follow::never;
    if (option.first == 'H') follow = WalkOptions::Follow::root;
    if (option.first == 'L') follow = WalkOptions::Follow::always;
  }
  return follow;
}

// `top` and `rel` as one name, with one slash between them; `top` alone when `rel` is empty.
std::string joined(const std::string& top, const std::string& rel) {
  if (rel.empty()) return top;
  return top.empty() || top.ends_with('/') ? top + rel : top + "/" + rel;
}

// With --preserve=links, a regular DEST that has other names is removed and made anew, as cp
// does, instead of being written through all of them.
bool is_shared(const CopyWay& way, const StatReply& dst) {
  return way.keep.links && dst.result == 0 && S_ISREG(dst.st.st_mode) && dst.st.st_nlink > 1;
}

// A new directory's final mode: the source's, less the umask (the sticky bit kept, as cp keeps
// it) unless the whole mode is kept (see kept_mode).
uint16_t directory_mode(const Session& s, const CopyWay& way, const struct stat& src, uid_t owner,
                        gid_t group) {
  if (!way.keep.mode) {
    return new_file_mode(s, way.keep.mode_default ? src.st_mode & 01777 : 0777);
  }
  return static_cast<uint16_t>(kept_mode(src.st_mode, 0, src.st_uid, src.st_gid, owner, group));
}

// -v's line for a copy; whether it was said.
bool say_copy(const CopyWay& way, const std::string& from, const std::string& to) {
  if (!way.verbose) return false;
  clear_progress_line();
  std::printf("%s -> %s\n", quote(from).c_str(), quote(to).c_str());
  return true;
}

// A destination folder that cp -r makes entries in: one that existed, or a new one made 0700.
struct TreeAnchor {
  std::string path;   // the name it is held again by
  std::string shown;  // as cp names it
  struct stat st;     // what holding it found
  bool fresh;         // made by this copy
};

// A copy of a file with several names, for --preserve=links: where it was made, below which
// folder, and what it is.
struct TreeCopied {
  dev_t dev;
  ino_t ino;
  TreeAnchor anchor;
  std::string rel, shown;
  struct stat copy;
};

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
  TreeCopy(Session& s, std::optional<Helper>& reader, const CopyWay& way, ProgressReport& progress,
           std::vector<TreeCopied>& copied, std::string from, std::string to)
      : s_(s),
        reader_(reader),
        way_(way),
        progress_(progress),
        copied_(copied),
        from_(std::move(from)),
        to_(std::move(to)),
        top_(without_final_slashes(to_)) {}

  // `src`: the source's status record; `dst`: DEST's, by lstat (missing: a new top).
  int run(const struct stat& src, const StatReply& dst, WalkOptions::Follow follow) {
    if (!kDescriptorNames) {
      return complain("cannot copy a directory to " + quote(to_) +
                      ": this system cannot name what the helper holds, so nothing was copied");
    }
    owner_ = s_.uid != 0 ? s_.uid : ::geteuid();
    if (dst.result == 0) {
      Held held = hold_listing(*s_.helper, top_, &dst.st);
      if (held.result < 0) return refuse_folder(to_, held);
      add_anchor(top_, to_, held, false);
      levels_.push_back({0, "", existing_mode(src, held.st)});
    } else {
      if (!make_anchor(top_, top_, to_)) return 1;
      levels_.push_back({0, "", directory_mode(s_, way_, src, owner_, anchors_[0].st.st_gid)});
    }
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

 private:
  using Anchor = TreeAnchor;
  // A destination directory whose contents are being copied: below which anchor, where.
  struct Level {
    size_t anchor;
    std::string rel;               // below the anchor; empty for the anchor itself
    std::optional<uint16_t> mode;  // given after its contents
  };

  // The mode a directory that existed gets: the source's with --preserve=mode, else its own.
  std::optional<uint16_t> existing_mode(const struct stat& src, const struct stat& existing) const {
    if (!way_.keep.mode) return std::nullopt;
    return static_cast<uint16_t>(kept_mode(src.st_mode, existing.st_mode, src.st_uid, src.st_gid,
                                           existing.st_uid, existing.st_gid));
  }

  int refuse_folder(const std::string& shown, const Held& held) {
    return status_ = held.replaced ? complain("cannot copy into " + quote(shown) +
                                              ": it was replaced after it was looked at")
                                   : complain("cannot copy into " + quote(shown), held.error);
  }

  void add_anchor(const std::string& path, const std::string& shown, const Held& held, bool fresh) {
    anchors_.push_back({path, shown, held.st, fresh});
    held_ = anchors_.size() - 1;
    listing_ = held.fd();
  }

  // A new directory `name` (`path` when held again), made 0700 and held, checked to be a
  // directory owned by the identity in force and still 0700.
  bool make_anchor(const std::string& name, const std::string& path, const std::string& shown) {
    Status r = s_.helper->mkdir(name, 0700);
    if (r.result != 0)
      return (status_ = complain("cannot create directory " + quote(shown), r.error)) == 0;
    Held held = hold_listing(*s_.helper, name);
    if (held.result < 0 || held.st.st_uid != owner_ || (held.st.st_mode & 07777) != 0700) {
      held_.reset();
      status_ =
          complain("cannot copy into " + quote(shown) + ": it was replaced after it was made" +
                   (anchors_.empty() ? ", so nothing was copied" : ""));
      return false;
    }
    add_anchor(path, shown, held, true);
    return true;
  }

  // The anchor held again as the listing, by its name, when another is held now.
  bool hold(size_t anchor) {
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

  // An entry of `level`, through the folder held.
  std::string inside_level(const Level& level, const std::string& name) const {
    return entry_name(listing_, joined(level.rel, name));
  }

  WalkAction visit(const WalkEntry& entry) {
    if (entry.visit == WalkEntry::Visit::unreadable) {
      status_ =
          complain("cannot access " + quote(entry.path), entry.loop ? ELOOP : entry.failure.error);
      if (entry.depth > 0 && levels_.size() == entry.depth + 1) finish_directory();
      return WalkAction::go_on;
    }
    if (entry.visit == WalkEntry::Visit::after) {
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
    std::string rel = entry.path.substr(from_.size());
    while (rel.starts_with('/'))
      rel.erase(0, 1);
    Entry e{entry.path,
            joined(from_, rel),
            joined(to_, rel),
            joined(top_, rel),
            rel.substr(rel.rfind('/') + 1),
            entry.status.st};
    progress_.at(e.path);
    const Level parent = levels_.back();
    if (!hold(parent.anchor)) return WalkAction::skip;
    const std::string here = inside_level(parent, e.name);
    StatReply dst;
    dst.result = -1;
    dst.error = ENOENT;
    if (!anchors_[parent.anchor].fresh) dst = s_.helper->lstat(here);
    if (dst.result != 0 && dst.error != ENOENT) {
      status_ = complain("cannot stat " + quote(e.shown), dst.error);
      return WalkAction::skip;
    }
    if (S_ISDIR(e.st.st_mode)) return copy_directory(e, parent, here, dst);
    if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
      status_ = complain("cannot overwrite directory " + quote(e.shown) + " with non-directory");
    } else if (dst.result == 0 && way_.no_clobber) {
    } else if (S_ISLNK(e.st.st_mode)) {
      copy_link(e, here, dst);
    } else if (S_ISREG(e.st.st_mode)) {
      copy_file(e, parent, here, dst);
    } else {
      status_ = complain("cannot copy special file " + quote(e.source) +
                         ": the helper cannot make one, so it was left out");
    }
    return WalkAction::go_on;
  }

  // One entry of the source: its names and its status record.
  struct Entry {
    std::string path;    // as the walk names it
    std::string source;  // as cp names it
    std::string shown;   // its copy, as cp names it
    std::string full;    // its copy's name from DEST on, to hold it again by
    std::string name;    // its last name
    struct stat st;
  };

  WalkAction copy_directory(const Entry& e, const Level& parent, const std::string& here,
                            const StatReply& dst) {
    for (const Anchor& a : anchors_) {
      if (a.fresh && same_file(e.st, a.st)) {
        // Going on would copy the copy again: cp stops here.
        status_ =
            complain("cannot copy a directory, " + quote(from_) + ", into itself, " + quote(to_));
        return WalkAction::stop;
      }
    }
    if (dst.result == 0 && same_file(e.st, followed(here, dst).st)) {
      status_ = complain(quote(e.source) + " and " + quote(e.shown) + " are the same file");
      return WalkAction::skip;
    }
    if (dst.result == 0 && !S_ISDIR(dst.st.st_mode)) {
      status_ = complain("cannot overwrite non-directory " + quote(e.shown) + " with directory " +
                         quote(e.source));
      return WalkAction::skip;
    }
    if (dst.result == 0) {  // merged into: held itself, entered only as the directory seen
      Held held = hold_listing(*s_.helper, here, &dst.st);
      if (held.result < 0) {
        held_.reset();
        refuse_folder(e.shown, held);
        return WalkAction::skip;
      }
      add_anchor(e.full, e.shown, held, false);
      levels_.push_back({anchors_.size() - 1, "", existing_mode(e.st, held.st)});
      return WalkAction::go_on;
    }
    if (anchors_[parent.anchor].fresh) {
      Status r = s_.helper->mkdir(here, 0700);
      if (r.result != 0) {
        status_ = complain("cannot create directory " + quote(e.shown), r.error);
        return WalkAction::skip;
      }
      levels_.push_back(
          {parent.anchor, joined(parent.rel, e.name),
           directory_mode(s_, way_, e.st, owner_, anchors_[parent.anchor].st.st_gid)});
    } else {
      if (!make_anchor(here, e.full, e.shown)) return WalkAction::skip;
      levels_.push_back({anchors_.size() - 1, "",
                         directory_mode(s_, way_, e.st, owner_, anchors_.back().st.st_gid)});
    }
    say_copy(way_, e.source, e.shown);
    return WalkAction::go_on;
  }

  // The innermost directory whose contents are done gets its final mode.
  void finish_directory() {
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
  StatReply followed(const std::string& here, const StatReply& dst) {
    return dst.result == 0 && S_ISLNK(dst.st.st_mode) ? s_.helper->stat(here) : dst;
  }

  // A link copied as a link; one that is there already is removed first, without following it.
  void copy_link(const Entry& e, const std::string& here, const StatReply& dst) {
    if (dst.result == 0 && same_file(e.st, dst.st)) {
      status_ = complain(quote(e.source) + " and " + quote(e.shown) + " are the same file");
      return;
    }
    DataReply content = s_.helper->readlink(e.path);
    if (content.result < 0) {
      status_ = complain("cannot read symbolic link " + quote(e.source), content.error);
      return;
    }
    if (dst.result == 0) {
      if (Status r = s_.helper->unlink(here); r.result != 0) {
        status_ = complain("cannot remove " + quote(e.shown), r.error);
        return;
      }
      if (way_.verbose) std::printf("removed %s\n", quote(e.shown).c_str());
    }
    say_copy(way_, e.source, e.shown);  // before the link is made, as cp says it
    Status r = s_.helper->symlink(content.data, here);
    if (r.result != 0) {
      status_ = complain("cannot create symbolic link " + quote(e.shown), r.error);
      return;
    }
    progress_.done(1);
  }

  // A file, onto what is there as cp treats it: a link is followed to the file it leads to
  // (and refused when it leads nowhere), and the same file is not copied onto itself.
  void copy_file(const Entry& e, const Level& parent, const std::string& here,
                 const StatReply& dst) {
    const StatReply target = followed(here, dst);
    if (target.result == 0 && same_file(e.st, target.st)) {
      status_ = complain(quote(e.source) + " and " + quote(e.shown) + " are the same file");
      return;
    }
    if (dst.result == 0 && target.result != 0 && target.error != ENOENT) {
      status_ = complain("cannot stat " + quote(e.shown), target.error);
      return;
    }
    const bool linked = way_.keep.links && e.st.st_nlink > 1;
    if (linked) {
      for (const TreeCopied& c : copied_) {
        if (c.dev == e.st.st_dev && c.ino == e.st.st_ino) {
          say_copy(way_, e.source, e.shown);
          link_again(c, e, parent, here, dst.result == 0);
          return;
        }
      }
    }
    StatReply into = target;
    if (is_shared(way_, target)) {  // removed, so that its other names keep what they hold
      if (Status r = s_.helper->unlink(here); r.result != 0) {
        status_ = complain("cannot remove " + quote(e.shown), r.error);
        return;
      }
      if (way_.verbose) std::printf("removed %s\n", quote(e.shown).c_str());
      into.result = -1;
      into.error = ENOENT;
    }
    say_copy(way_, e.source, e.shown);  // before the copy, as cp says it
    struct stat made {};
    bool done = false;
    if (anchors_[parent.anchor].fresh) {
      done = copy_into_new(e, here, made);
    } else if (copy_one(s_, reader_, way_, e.path, {here, e.shown}, e.st, into, done, &made) != 0) {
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
  bool copy_into_new(const Entry& e, const std::string& here, struct stat& made) {
    const int32_t source = hold_source(s_, reader_, e.path, e.st);
    if (source < 0) {
      status_ = 1;
      return false;
    }
    bool done = false;
    Status r{-1, kNoAnchoredForm};
    if (s_.uid == 0 && s_.gid == 0) {
      r = s_.helper->copy(descriptor_name(reader_->pid(), source), here, copy_mode(s_, way_, e.st));
    }
    // EINVAL: the name reached another descriptor than the file held (a helper started through
    // a program that stands between), which the copy through zfa does not depend on.
    if (r.result == 0) {
      done = true;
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

  // --preserve=links: another name of a file copied before becomes another name of that copy,
  // made through the two folders held (the listing and the current file) and kept only when it
  // is the copy made.
  void link_again(const TreeCopied& c, const Entry& e, const Level& parent, const std::string& here,
                  bool there) {
    const std::string failed =
        "cannot create hard link " + quote(e.shown) + " to " + quote(c.shown);
    if (there) {
      if (Status r = s_.helper->unlink(here); r.result != 0) {
        status_ = complain("cannot remove " + quote(e.shown), r.error);
        return;
      }
      if (way_.verbose) std::printf("removed %s\n", quote(e.shown).c_str());
    }
    std::string existing = entry_name(listing_, c.rel);
    if (!same_file(c.anchor.st, anchors_[parent.anchor].st)) {
      Held other = hold_object(*s_.helper, c.anchor.path, O_DIRECTORY, &c.anchor.st);
      if (other.result < 0) {
        status_ = complain(failed + ": it was replaced meanwhile");
        return;
      }
      existing = entry_name(other.fd(), c.rel);
    }
    Status r = s_.helper->link(existing, here);
    if (r.result != 0) {
      status_ = complain(failed, r.error);
      return;
    }
    StatReply now = s_.helper->lstat(here);
    if (now.result != 0 || !same_file(now.st, c.copy)) {
      s_.helper->unlink(here);
      status_ = complain(failed + ": it was replaced after it was made");
      return;
    }
    progress_.done(1, static_cast<uint64_t>(e.st.st_size));
  }

  Session& s_;
  std::optional<Helper>& reader_;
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

// cp of a directory (with -r) or of a link copied as a link. 1 after a diagnostic.
int copy_whole(Session& s, std::optional<Helper>& reader, const CopyWay& way,
               ProgressReport& progress, std::vector<TreeCopied>& copied, const std::string& from,
               const std::string& to, const struct stat& src, WalkOptions::Follow follow) {
  // DEST is looked at as given: "FILE/" is no name to copy into.
  StatReply dst = s.helper->lstat(to);
  if (dst.result == 0 && S_ISDIR(src.st_mode)) {
    // As cp looks at DEST first: through a link.
    StatReply target = S_ISLNK(dst.st.st_mode) ? s.helper->stat(to) : dst;
    if (target.result == 0 && same_file(src, target.st)) {
      return complain(quote(from) + " and " + quote(to) + " are the same file");
    }
    if (!S_ISDIR(dst.st.st_mode)) {
      return complain("cannot overwrite non-directory " + quote(to) + " with directory " +
                      quote(from));
    }
  }
  // With -f a link's DEST that loops is no reason to stop: the link is tried, as cp tries it.
  const bool tried_anyway = dst.error == ELOOP && way.force && !S_ISDIR(src.st_mode);
  if (dst.result != 0 && dst.error != ENOENT && !tried_anyway) {
    return complain("cannot stat " + quote(to), dst.error);
  }
  if (S_ISDIR(src.st_mode)) {
    return TreeCopy(s, reader, way, progress, copied, from, to).run(src, dst, follow);
  }
  if (dst.result == 0 && way.no_clobber) return 0;
  if (dst.result == 0 && same_file(src, dst.st)) {
    return complain(quote(from) + " and " + quote(to) + " are the same file");
  }
  if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
    return complain("cannot overwrite directory " + quote(to) + " with non-directory");
  }
  DataReply content = s.helper->readlink(from);
  if (content.result < 0)
    return complain("cannot read symbolic link " + quote(from), content.error);
  // The name is removed, never followed, and the link made exclusively in its place.
  if (dst.result == 0) {
    if (Status r = s.helper->unlink(to); r.result != 0) {
      return complain("cannot remove " + quote(to), r.error);
    }
    if (way.verbose) std::printf("removed %s\n", quote(to).c_str());
  }
  if (way.verbose) {  // as cp says it: before the link is made, which may still fail
    clear_progress_line();
    std::printf("%s -> %s\n", quote(from).c_str(), quote(to).c_str());
  }
  Status r = s.helper->symlink(content.data, to);
  // "LOOP/" names a directory, which a link that loops is not, as cp says.
  if (r.result != 0 && r.error == EEXIST && tried_anyway && to.ends_with('/')) r.error = ENOTDIR;
  if (r.result != 0) return complain("cannot create symbolic link " + quote(to), r.error);
  return 0;
}

int run_cp(Session& s, const Command& c, const Args& given) {
  Args args = given;
  CopyWay way;
  if (const std::string* m = args.value('m'); m != nullptr) {
    uint16_t v;
    if (!parse_mode(*m, v)) return usage_error(c, "invalid mode " + quote_text(*m));
    way.mode = v;
  }
  if (int rc = read_keep(c, args, way.keep); rc >= 0) return rc;
  // -n holds whatever -f says, as in cp.
  way.no_clobber = args.has('n');
  way.force = args.has('f');
  way.verbose = args.has('v');
  const bool recursive = args.has('r') || args.has('R');
  const WalkOptions::Follow follow = link_rule(args);
  if (int rc = take_target_directory(s, c, args); rc >= 0) return rc;
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.operands.size() == 1) {
    return usage_error(c, "missing destination file operand after " + quote(args.operands[0]));
  }
  const size_t sources = args.operands.size() - 1;
  const std::vector<std::string> targets = destinations(s, c, args, sources);
  if (targets.empty()) return 1;
  std::optional<Helper> reader;  // holds each source
  struct ReaderDone {
    std::optional<Helper>& helper;
    ~ReaderDone() {
      if (helper) unwatch_helper(helper->pid());
    }
  } reader_done{reader};
  // Inside a tree the files are counted, of a number not known beforehand.
  ProgressReport progress(!args.has('q') && (sources > 1 || recursive), "cp",
                          recursive ? 0 : sources);
  std::vector<CopyMade> made, named;  // the copies made; every file named as a source
  std::vector<TreeCopied> in_trees;   // for --preserve=links, across the trees copied
  int status = 0;
  for (size_t i = 0; i < sources; ++i) {
    const std::string& from = args.operands[i];
    const std::string& to = targets[i];
    progress.at(from);
    StatReply src =
        follow == WalkOptions::Follow::never ? s.helper->lstat(from) : s.helper->stat(from);
    if (src.result != 0) {
      status = complain("cannot stat " + quote(from), src.error);
      continue;
    }
    if (S_ISDIR(src.st.st_mode) && !recursive) {
      status = complain("-r not specified; omitting directory " + quote(from));
      continue;
    }
    // cp warns of a source named again for the same place, whether or not its copy was made.
    bool again = false;
    for (const auto& n : named)
      again = again || (n.dev == src.st.st_dev && n.ino == src.st.st_ino &&
                        n.name == base_name(from) && n.to == to);
    if (again) {
      complain(std::string("warning: source ") +
               (S_ISDIR(src.st.st_mode) ? "directory " : "file ") + quote(from) +
               " specified more than once");
      continue;
    }
    named.push_back({src.st.st_dev, src.st.st_ino, base_name(from), to, src.st});
    if (S_ISDIR(src.st.st_mode) || S_ISLNK(src.st.st_mode)) {
      if (copy_whole(s, reader, way, progress, in_trees, from, to, src.st, follow) != 0) {
        status = 1;
      }
      continue;
    }
    const CopyMade* before = nullptr;
    for (const auto& m : made) {
      if (m.dev == src.st.st_dev && m.ino == src.st.st_ino &&
          (m.name == base_name(from) || way.keep.links)) {
        before = &m;
      }
    }
    StatReply dst = s.helper->stat(to);
    if (dst.result == 0 && way.no_clobber) continue;
    bool said = false;  // -v's line, said before the copy is tried
    if (dst.result != 0 && dst.error == ELOOP && way.force) {
      // A link that loops cannot be opened: with -f it is removed, and the copy made anew.
      said = say_copy(way, from, to);
      if (s.helper->unlink(to).result != 0) {
        status = complain("cannot stat " + quote(to), ELOOP);
        continue;
      }
      if (way.verbose) std::printf("removed %s\n", quote(to).c_str());
      dst.error = ENOENT;
    }
    if (dst.result != 0 && dst.error != ENOENT) {  // "FILE/", a loop, a folder out of reach
      status = complain("cannot stat " + quote(to), dst.error);
      continue;
    }
    if (dst.result == 0 && same_file(src.st, dst.st)) {
      status = complain(quote(from) + " and " + quote(to) + " are the same file");
      continue;
    } else if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
      status = complain("cannot overwrite directory " + quote(to) + " with non-directory");
      continue;
    }
    if (is_shared(way, dst)) {
      if (Status r = s.helper->unlink(to); r.result != 0) {
        status = complain("cannot remove " + quote(to), r.error);
        continue;
      }
      if (way.verbose) std::printf("removed %s\n", quote(to).c_str());
      dst.result = -1;
      dst.error = ENOENT;
    }
    if (!said) say_copy(way, from, to);  // as cp says it: before the copy, which may still fail
    if (before != nullptr && dst.result != 0 && dangling_link(s, to, to)) {
      status = 1;
      continue;
    }
    bool done = false;
    if (before != nullptr && dst.result != 0) {
      if (link_to_copy(s, before->to, before->st, to, done) != 0) {
        status = 1;
        continue;  // as cp: no copy in place of the link
      }
    }
    if (!done && copy_one(s, reader, way, from, {to, to}, src.st, dst, done) != 0) status = 1;
    if (!done) continue;
    progress.done(1, static_cast<uint64_t>(src.st.st_size));
    StatReply copy = s.helper->lstat(to);
    if (copy.result == 0) {
      made.push_back({src.st.st_dev, src.st.st_ino, base_name(from), to, copy.st});
    }
  }
  return status;
}

// A size as truncate reads it: [+-<>/%]NUMBER[SUFFIX], the suffix K, M, G, T, P, E (powers of
// 1024, also as KiB ...) or KB, MB, ... (powers of 1000).
enum class SizeMode { absolute, relative, at_most, at_least, round_down, round_up };

// 0, or why `text` is no size: EINVAL, EOVERFLOW, or -1 for a sign after a modifier. `number` is
// the text after the modifier, which truncate names in its message. `mode` comes in as the sizes
// before left it: as truncate reads a repeated --size, a modifier stays until another replaces
// it ("-s '<4' -s 5" is "<5", and a sign after "+2" is a second modifier).
int parse_size(std::string_view text, SizeMode& mode, int64_t& size, std::string_view& number) {
  auto skip_blanks = [&] {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text[0])))
      text.remove_prefix(1);
  };
  skip_blanks();
  if (!text.empty()) {
    const char* modes = "<>/%";
    if (const char* m = std::strchr(modes, text[0]); m != nullptr && *m != '\0') {
      mode = static_cast<SizeMode>(static_cast<int>(SizeMode::at_most) + (m - modes));
      text.remove_prefix(1);
      skip_blanks();
    }
  }
  number = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (mode != SizeMode::absolute) return -1;
    mode = SizeMode::relative;
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  size_t digits = 0;
  uint64_t v = 0;
  bool overflow = false;
  for (; digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])); ++digits) {
    v = v * 10 + static_cast<uint64_t>(text[digits] - '0');
    overflow = overflow || v > static_cast<uint64_t>(INT64_MAX);
    if (overflow) v = 0;
  }
  if (digits == 0) return EINVAL;
  text.remove_prefix(digits);
  if (!text.empty()) {
    const char* powers = "KMGTPEZY";
    const char* p = std::strchr(powers, std::toupper(static_cast<unsigned char>(text[0])));
    if (p == nullptr || *p == '\0' ||
        (std::islower(static_cast<unsigned char>(text[0])) &&
         std::strchr("kmgt", text[0]) == nullptr)) {
      return EINVAL;
    }
    text.remove_prefix(1);
    uint64_t base = 1024;
    if (text == "B")
      base = 1000;
    else if (text != "" && text != "iB")
      return EINVAL;
    for (int i = 0; i <= p - powers && !overflow; ++i) {
      overflow = v > static_cast<uint64_t>(INT64_MAX) / base;
      v *= base;
    }
  }
  if (overflow) return EOVERFLOW;
  size = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return 0;
}

// The new length for a file of `current` bytes; false when it does not fit.
bool apply_size(SizeMode mode, int64_t size, int64_t current, int64_t& length) {
  switch (mode) {
    case SizeMode::absolute:
      length = size;
      return true;
    case SizeMode::relative:
      if (size > 0 && current > INT64_MAX - size) return false;
      length = std::max<int64_t>(0, current + size);
      return true;
    case SizeMode::at_most:
      length = std::min(current, size);
      return true;
    case SizeMode::at_least:
      length = std::max(current, size);
      return true;
    case SizeMode::round_down:
      length = current / size * size;
      return true;
    case SizeMode::round_up:
      if (current % size != 0 && current / size + 1 > INT64_MAX / size) return false;
      length = (current + size - 1) / size * size;
      return true;
  }
  return false;
}

int run_truncate(Session& s, const Command& c, const Args& args) {
  const std::string* size_text = args.value('s');
  const std::string* reference = args.value('r');
  SizeMode mode = SizeMode::absolute;
  int64_t size = 0;
  for (const auto& [key, text] : args.options) {  // each --size in turn, as truncate reads them
    if (key != 's') continue;
    std::string_view number;
    int why = parse_size(text, mode, size, number);
    if (why < 0) return usage_error(c, "multiple relative modifiers specified");
    if (why > 0) {
      return complain("truncate: Invalid number: " + quote_text(number),
                      why == EOVERFLOW ? EOVERFLOW : 0);
    }
    if ((mode == SizeMode::round_down || mode == SizeMode::round_up) && size == 0) {
      return complain("truncate: division by zero");
    }
  }
  if (reference != nullptr && size_text != nullptr && mode == SizeMode::absolute) {
    return usage_error(c, "you must specify a relative '--size' with '--reference'");
  }
  if (size_text == nullptr && reference == nullptr) {
    return usage_error(c, "you must specify either '--size' or '--reference'");
  }
  if (args.has('o') && size_text == nullptr) {
    return usage_error(c, "'--io-blocks' was specified but '--size' was not");
  }
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  std::optional<int64_t> base;
  if (reference != nullptr) {
    StatReply r = s.helper->stat(*reference);
    if (r.result != 0) return complain("cannot stat " + quote(*reference), r.error);
    base = r.st.st_size;
    if (size_text == nullptr) mode = SizeMode::relative;  // the reference's size itself
  }
  int status = 0;
  for (const auto& path : args.operands) {
    const int flags = O_WRONLY | O_NONBLOCK | (args.has('c') ? 0 : O_CREAT);
    Status opened = s.helper->open(path, flags, new_file_mode(s, 0666));
    if (opened.result < 0) {
      if (!(args.has('c') && opened.error == ENOENT)) {
        status = complain("cannot open " + quote(path) + " for writing", opened.error);
      }
      continue;
    }
    StatReply st = s.helper->fstat();
    int64_t blocks = args.has('o') && st.result == 0 ? st.st.st_blksize : 1;
    int64_t wanted = size;
    if (blocks > 1 && __builtin_mul_overflow(size, blocks, &wanted)) {
      s.helper->close();
      status = complain("overflow in " + std::to_string(size) + " * " + std::to_string(blocks) +
                        " byte blocks for file " + quote(path));
      continue;
    }
    int64_t current = base.value_or(st.result == 0 ? st.st.st_size : 0);
    int64_t length = 0;
    if (!apply_size(mode, wanted, current, length)) {
      s.helper->close();
      status = complain("overflow extending size of file " + quote(path));
      continue;
    }
    Status r = s.helper->truncate(length);
    s.helper->close();
    if (r.result < 0) {
      status =
          complain("failed to truncate " + quote(path) + " at " + std::to_string(length) + " bytes",
                   r.error);
    }
  }
  return status;
}

constexpr OptionSpec kCpOptions[] = {
    {'a', "archive", nullptr,
     "refused: it would keep times and owners, which the helper cannot set"},
    {'f', "force", nullptr, "an existing DEST that cannot be opened is removed and made anew"},
    {'m', "mode", "MODE",
     "octal mode for a new DEST, less the umask (default: the source's permission bits); an "
     "existing DEST keeps its mode"},
    {'n', "no-clobber", nullptr, "do not overwrite an existing DEST, even with -f"},
    {'p', nullptr, nullptr, "refused: the same as --preserve=mode,ownership,timestamps"},
    {
        kPreserve,
        "preserve",
        "[ATTRS]",
        "keep ATTRS (comma-separated; default: mode,ownership,timestamps): mode and links can be "
        "kept; timestamps, ownership, xattr and context are refused before anything is copied",
    },
    {kNoPreserve, "no-preserve", "ATTRS",
     "do not keep ATTRS; --no-preserve=mode gives a new DEST the mode of a new file"},
    {'q', "no-progress", nullptr, "show no progress, also on a terminal"},
    file_option({'t', "target-directory", "DIRECTORY", "copy every SOURCE into DIRECTORY"}),
    {'T', "no-target-directory", nullptr, "treat DEST as a plain name, never as a directory"},
    {'v', "verbose", nullptr, "say what is copied"},
    {'r', "recursive", nullptr,
     "copy directories and what they hold, merging into a directory that is there"},
    {'R', nullptr, nullptr, "the same as -r"},
    {'d', nullptr, nullptr, "the same as -P --preserve=links"},
    {'P', "no-dereference", nullptr, "copy symbolic links as links (the default with -r)"},
    {'L', "dereference", nullptr, "follow every symbolic link among the sources"},
    {'H', nullptr, nullptr, "follow the symbolic links named as SOURCE"},
};
constexpr OptionSpec kTruncateOptions[] = {
    {'c', "no-create", nullptr, "do not create files that are missing"},
    {'o', "io-blocks", nullptr, "SIZE counts I/O blocks of the file, not bytes"},
    file_option({'r', "reference", "RFILE", "base the size on RFILE's"}),
    {'s', "size", "SIZE", "set or adjust the size by SIZE bytes"},
};
// cat's long options in the order of its own table, which its ambiguities list them in.
constexpr const char* kCatNames =
    "number-nonblank number squeeze-blank show-nonprinting show-ends show-tabs show-all help "
    "version";
constexpr Command kFileCommands[] = {
    {"cat", "[OPTION]... [FILE]...",
     "Write each FILE to standard output; - or none: standard input.", kCatOptions, "", 1, run_cat,
     kCatNames},
    {"put",
     "FILE [LOCAL]",
     "Write LOCAL (a local file; - or none: standard input) into FILE, created with mode 0666 "
     "less the umask, or truncated.",
     {},
     "LOCAL must be a regular file or a stream; it is checked before FILE is touched. zfa\n"
     "reads LOCAL itself, with the rights of whoever runs it, not with those of --as.\n",
     1,
     run_put},
    {"cp", "[OPTION]... SOURCE... DEST", "Copy SOURCE to DEST, or SOURCEs into directory DEST.",
     kCpOptions, "", 1, run_cp, nullptr, nullptr, 't', kTwoTargets},
    {"truncate", "OPTION... FILE...",
     "Shrink or extend each FILE to a size; a missing FILE is created.", kTruncateOptions,
     "SIZE is a number with an optional suffix: K, M, G, T, P, E, Z, Y (powers of 1024, also\n"
     "written KiB, MiB ...) or KB, MB, ... (powers of 1000). Before it: + extend by, - reduce\n"
     "by, < at most, > at least, / round down to a multiple of, % round up to a multiple of.\n",
     1, run_truncate, "no-create io-blocks reference size help version"},
};

}  // namespace

std::span<const Command> file_commands() {
  return kFileCommands;
}

}  // namespace zfa::cli
