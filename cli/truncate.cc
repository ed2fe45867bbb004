// SPDX-License-Identifier: MIT
// truncate: each FILE shrunk or extended to a size, through the helper's current file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "modes.h"
#include "quote.h"

namespace zfa::cli {
namespace {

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
  bool negative = false, sign = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = true;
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
  const char* powers = "KMGTPEZY";
  const char* p = nullptr;
  if (digits < text.size()) {
    const char c = text[digits];
    p = std::strchr(powers, std::toupper(static_cast<unsigned char>(c)));
    if (p != nullptr && (*p == '\0' || (std::islower(static_cast<unsigned char>(c)) &&
                                        std::strchr("kmgt", c) == nullptr))) {
      p = nullptr;
    }
  }
  // A unit alone is one of it ("K" is 1024), as truncate reads it; not after a sign.
  if (digits == 0 && (sign || p == nullptr)) return EINVAL;
  if (digits == 0) v = 1;
  text.remove_prefix(digits);
  if (!text.empty()) {
    if (p == nullptr) return EINVAL;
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

// truncate's options, read and checked before any file is opened.
struct TruncateOptions {
  SizeMode mode = SizeMode::absolute;
  int64_t size = 0;
  bool size_given = false;               // -s
  std::optional<std::string> reference;  // -r
  bool no_create = false;                // -c
  bool io_blocks = false;                // -o
  std::vector<std::string> files;
};

// Each --size in turn, as truncate reads them: -1 when truncate goes on, else its status after
// the diagnostic.
int read_sizes(const Command& c, const Args& args, TruncateOptions& o) {
  for (const auto& [key, text] : args.options) {
    if (key != 's') continue;
    o.size_given = true;
    std::string_view number;
    int why = parse_size(text, o.mode, o.size, number);
    if (why < 0) return usage_error(c, "multiple relative modifiers specified");
    if (why > 0) {
      return complain("truncate: Invalid number: " + quote_text(number),
                      why == EOVERFLOW ? EOVERFLOW : 0);
    }
    if ((o.mode == SizeMode::round_down || o.mode == SizeMode::round_up) && o.size == 0) {
      return complain("truncate: division by zero");
    }
  }
  return -1;
}

// -1 when truncate goes on, else its status after the diagnostic.
int read_options(const Command& c, const Args& args, TruncateOptions& o) {
  if (int rc = read_sizes(c, args, o); rc >= 0) return rc;
  if (const std::string* r = args.value('r')) o.reference = *r;
  o.no_create = args.has('c');
  o.io_blocks = args.has('o');
  o.files = args.operands;
  if (o.reference && o.size_given && o.mode == SizeMode::absolute) {
    return usage_error(c, "you must specify a relative '--size' with '--reference'");
  }
  if (!o.size_given && !o.reference) {
    return usage_error(c, "you must specify either '--size' or '--reference'");
  }
  if (o.io_blocks && !o.size_given) {
    return usage_error(c, "'--io-blocks' was specified but '--size' was not");
  }
  if (o.files.empty()) return usage_error(c, "missing file operand");
  return -1;
}

// One FILE to its new length, `base` standing for its size when -r gave one. 1 after a
// diagnostic.
int truncate_one(Session& s, const TruncateOptions& o, const std::string& path,
                 std::optional<int64_t> base) {
  const int flags = O_WRONLY | O_NONBLOCK | (o.no_create ? 0 : O_CREAT);
  Status opened = s.helper->open(path, flags, new_file_mode(0666, s.umask));
  if (opened.result < 0) {
    if (o.no_create && opened.error == ENOENT) return 0;
    return complain("cannot open " + quote(path) + " for writing", opened.error);
  }
  StatReply st = s.helper->fstat();
  int64_t blocks = o.io_blocks && st.result == 0 ? st.st.st_blksize : 1;
  int64_t wanted = o.size;
  if (blocks > 1 && __builtin_mul_overflow(o.size, blocks, &wanted)) {
    s.helper->close();
    return complain("overflow in " + std::to_string(o.size) + " * " + std::to_string(blocks) +
                    " byte blocks for file " + quote(path));
  }
  int64_t current = base.value_or(st.result == 0 ? st.st.st_size : 0);
  int64_t length = 0;
  if (!apply_size(o.mode, wanted, current, length)) {
    s.helper->close();
    return complain("overflow extending size of file " + quote(path));
  }
  Status r = s.helper->truncate(length);
  s.helper->close();
  if (r.result < 0) {
    return complain(
        "failed to truncate " + quote(path) + " at " + std::to_string(length) + " bytes", r.error);
  }
  return 0;
}

// The size that -r names: a regular file's length, else where the reference's end lies, as
// truncate finds it (a device's size; a directory's end, which may lie past what a file can
// hold). Opened without waiting, so that a FIFO cannot hold truncate up. -1 when truncate goes
// on, else its status after the diagnostic.
int reference_size(Session& s, const std::string& reference, int64_t& size) {
  StatReply st = s.helper->stat(reference);
  if (st.result != 0) return complain("cannot stat " + quote(reference), st.error);
  if (S_ISREG(st.st.st_mode)) {
    size = st.st.st_size;
    return -1;
  }
  Status opened = s.helper->open(reference, O_RDONLY | O_NONBLOCK);
  int error = opened.error;
  if (opened.result >= 0) {
    // The result holds the position's low half only: a failure is a position below 0.
    const PositionReply end = s.helper->seek(0, SEEK_END);
    s.helper->close();
    if (end.position >= 0) {
      size = end.position;
      return -1;
    }
    error = end.error;
  }
  return complain("cannot get the size of " + quote(reference), error);
}

int run_truncate(Session& s, const Command& c, const Args& args) {
  TruncateOptions o;
  if (int rc = read_options(c, args, o); rc >= 0) return rc;
  std::optional<int64_t> base;
  if (o.reference) {
    int64_t size = 0;
    if (int rc = reference_size(s, *o.reference, size); rc >= 0) return rc;
    base = size;
    if (!o.size_given) o.mode = SizeMode::relative;  // the reference's size itself
  }
  int status = 0;
  for (const auto& path : o.files) {
    if (truncate_one(s, o, path, base) != 0) status = 1;
  }
  return status;
}

constexpr OptionSpec kTruncateOptions[] = {
    {'c', "no-create", nullptr, "do not create files that are missing"},
    {'o', "io-blocks", nullptr, "SIZE counts I/O blocks of the file, not bytes"},
    file_option({'r', "reference", "RFILE", "base the size on RFILE's"}),
    {'s', "size", "SIZE", "set or adjust the size by SIZE bytes"},
};

}  // namespace

const Command truncate_command = {
    .name = "truncate",
    .usage = "OPTION... FILE...",
    .summary = "Shrink or extend each FILE to a size; a missing FILE is created.",
    .options = kTruncateOptions,
    .details =
        "SIZE is a number with an optional suffix: K, M, G, T, P, E, Z, Y (powers of 1024, also\n"
        "written KiB, MiB ...) or KB, MB, ... (powers of 1000). Before it: + extend by, - reduce\n"
        "by, < at most, > at least, / round down to a multiple of, % round up to a multiple of.\n",
    .run = run_truncate,
    .namesake_options = "no-create io-blocks reference size help version"};

}  // namespace zfa::cli
