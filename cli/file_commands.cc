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

namespace zfa::cli {
namespace {

constexpr uint64_t kChunk = kTransferLimit;
constexpr uint64_t kProgressThreshold = 64ull << 20;  // smaller transfers show no progress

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
    if (e.code().value() != EIO) complain("write error", e.code().value());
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
bool dangling_link(Session& s, const std::string& path) {
  StatReply link = s.helper->lstat(path);
  if (link.result != 0 || !S_ISLNK(link.st.st_mode)) return false;
  complain("not writing through dangling symlink " + quote(path));
  return true;
}

// put's FILE as the helper's current file, open for writing and empty. One that was missing
// (`seen` failed with ENOENT) is created exclusively, without following a link planted there
// since; one that was there is opened as it stands, accepted only when it is the file looked
// at, and emptied through the descriptor. -1 after a diagnostic.
Status open_destination(Session& s, const std::string& path, const StatReply& seen) {
  Held out;
  if (seen.result != 0 && seen.error == ENOENT) {
    if (dangling_link(s, path)) return {-1, ENOENT};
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
Status copy_held(Session& s, Helper& reader, int32_t source, const Held& destination) {
  Status r{-1, kNoAnchoredForm};
  if (kDescriptorNames && s.uid == 0 && s.gid == 0) {
    r = s.helper->copy(descriptor_name(reader.pid(), source), descriptor_name(destination.fd()), 0);
  }
  if (r.result == 0 || (r.error != kNoAnchoredForm && r.error != EACCES && r.error != EPERM)) {
    return r;
  }
  // REQ_COPY empties a regular destination itself; here it is emptied through its descriptor.
  if (S_ISREG(destination.st.st_mode) && destination.st.st_size > 0) {
    if (Status t = s.helper->truncate(0); t.result != 0) return t;
  }
  return stream_between(reader, *s.helper);
}

// cp of one file. Both ends are held open while the bytes move: the source by a second helper,
// checked to be the file looked at; the destination by the session's helper, created
// exclusively without following a link when it was missing, else opened as cp opens it and
// checked to be the file looked at. 1 after a diagnostic.
int copy_one(Session& s, std::optional<Helper>& reader, const std::string& from,
             const std::string& to, const struct stat& src, const StatReply& dst,
             std::optional<uint16_t> mode) {
  const int32_t source = hold_source(s, reader, from, src);
  if (source < 0) return 1;
  const bool fresh = dst.result != 0;
  Held out = fresh ? create_exclusive(*s.helper, to, O_WRONLY,
                                      new_file_mode(s, mode.value_or(src.st_mode & 0777)))
                   : open_checked(*s.helper, to, O_WRONLY | O_NONBLOCK, &dst.st);
  int status = 0;
  if (out.replaced) {
    status = complain("cannot open " + quote(to) + " for writing: it was replaced after it was " +
                      "looked at");
  } else if (out.result < 0) {
    int error = out.error;
    // A name with a trailing slash that names nothing is no directory, as cp says.
    if (error == EISDIR && to.ends_with('/') && fresh) error = ENOTDIR;
    status = fresh ? complain("cannot create regular file " + quote(to), error)
                   : complain("cannot open " + quote(to) + " for writing", error);
  } else {
    Status r = copy_held(s, *reader, source, out);
    if (r.result != 0)
      status = complain("cannot copy " + quote(from) + " to " + quote(to), r.error);
    s.helper->close();
  }
  reader->close();
  return status;
}

int run_cp(Session& s, const Command& c, const Args& args) {
  std::optional<uint16_t> mode;
  if (const std::string* m = args.value('m'); m != nullptr) {
    uint16_t v;
    if (!parse_mode(*m, v)) return usage_error(c, "invalid mode " + quote_text(*m));
    mode = v;
  }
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
  int status = 0;
  for (size_t i = 0; i < sources; ++i) {
    const std::string& from = args.operands[i];
    const std::string& to = targets[i];
    StatReply src = s.helper->stat(from);
    if (src.result != 0) {
      status = complain("cannot stat " + quote(from), src.error);
      continue;
    }
    if (S_ISDIR(src.st.st_mode)) {
      status = complain("-r not specified; omitting directory " + quote(from));
      continue;
    }
    StatReply dst = s.helper->stat(to);
    if (dst.result == 0 && same_file(src.st, dst.st)) {
      status = complain(quote(from) + " and " + quote(to) + " are the same file");
      continue;
    } else if (dst.result == 0 && S_ISDIR(dst.st.st_mode)) {
      status = complain("cannot overwrite directory " + quote(to) + " with non-directory");
      continue;
    } else if (dst.result != 0 && dst.error == ENOENT && dangling_link(s, to)) {
      status = 1;
      continue;
    }
    if (copy_one(s, reader, from, to, src.st, dst, mode) != 0) status = 1;
  }
  return status;
}

// A size as truncate reads it: [+-<>/%]NUMBER[SUFFIX], the suffix K, M, G, T, P, E (powers of
// 1024, also as KiB ...) or KB, MB, ... (powers of 1000).
enum class SizeMode { absolute, relative, at_most, at_least, round_down, round_up };

// 0, or why `text` is no size: EINVAL, EOVERFLOW, or -1 for a sign after a modifier. `number` is
// the text after the modifier, which truncate names in its message.
int parse_size(std::string_view text, SizeMode& mode, int64_t& size, std::string_view& number) {
  mode = SizeMode::absolute;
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
  if (size_text != nullptr) {
    std::string_view number;
    int why = parse_size(*size_text, mode, size, number);
    if (why < 0) return usage_error(c, "multiple relative modifiers specified");
    if (why > 0) {
      return complain("truncate: Invalid number: " + quote_text(number),
                      why == EOVERFLOW ? EOVERFLOW : 0);
    }
  }
  if ((mode == SizeMode::round_down || mode == SizeMode::round_up) && size == 0) {
    return complain("truncate: division by zero");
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
    {'m', "mode", "MODE",
     "octal mode for a new DEST, less the umask (default: the source's permission bits); an "
     "existing DEST keeps its mode"},
    {'T', "no-target-directory", nullptr, "treat DEST as a plain name, never as a directory"},
};
constexpr OptionSpec kTruncateOptions[] = {
    {'c', "no-create", nullptr, "do not create files that are missing"},
    {'o', "io-blocks", nullptr, "SIZE counts I/O blocks of the file, not bytes"},
    {'r', "reference", "RFILE", "base the size on RFILE's"},
    {'s', "size", "SIZE", "set or adjust the size by SIZE bytes"},
};
constexpr Command kFileCommands[] = {
    {"cat", "[OPTION]... [FILE]...",
     "Write each FILE to standard output; - or none: standard input.", kCatOptions, "", 1, run_cat},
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
     kCpOptions, "", 1, run_cp},
    {"truncate", "OPTION... FILE...",
     "Shrink or extend each FILE to a size; a missing FILE is created.", kTruncateOptions,
     "SIZE is a number with an optional suffix: K, M, G, T, P, E, Z, Y (powers of 1024, also\n"
     "written KiB, MiB ...) or KB, MB, ... (powers of 1000). Before it: + extend by, - reduce\n"
     "by, < at most, > at least, / round down to a multiple of, % round up to a multiple of.\n",
     1, run_truncate},
};

}  // namespace

std::span<const Command> file_commands() {
  return kFileCommands;
}

}  // namespace zfa::cli
