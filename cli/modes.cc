// SPDX-License-Identifier: MIT
// Modes as chmod, mkdir and cp read them: octal, or symbolic clauses
// [ugoa]*([-+=]([rwxXst]*|[ugo]))+ or [-+=]OCTAL joined by ','. Each clause acts on the mode that
// the clauses before it left. And modes as ls and stat show them.
#include "modes.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace zfa::cli {
namespace {

constexpr mode_t kAllBits = 07777;
constexpr mode_t kSetIds = S_ISUID | S_ISGID;
constexpr mode_t kExecute = S_IXUSR | S_IXGRP | S_IXOTH;

// One operation of a mode: `op` on the classes `who` (0: none named, the umask then applies).
struct Change {
  enum Kind { ordinary, execute_if_any, copy } kind = ordinary;
  char op = '=';
  mode_t who = 0;
  mode_t value = 0;      // the bits named, or the class copied
  mode_t mentioned = 0;  // the bits the text names; a directory keeps set-id bits it does not
};

bool compile_octal(std::string_view text, std::vector<Change>& out) {
  mode_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<mode_t>(c - '0');
    if (value > kAllBits) return false;
  }
  // Fewer than five digits leave a directory's set-id bits alone unless they set them.
  const mode_t mentioned = text.size() < 5 ? (value & kSetIds) | S_ISVTX | 0777 : kAllBits;
  out.push_back({Change::ordinary, '=', kAllBits, value, mentioned});
  return true;
}

mode_t class_bits(char c) {
  switch (c) {
    case 'u':
      return S_ISUID | S_IRWXU;
    case 'g':
      return S_ISGID | S_IRWXG;
    case 'o':
      return S_ISVTX | S_IRWXO;
    default:
      return kAllBits;
  }
}

// An operation's octal number ("=644", "-0"): every bit, as it is, the umask aside. Only where
// no class is named, and only at the end of its clause. False when it is none.
bool compile_octal_operation(std::string_view& text, Change& change) {
  mode_t value = 0;
  for (; !text.empty() && text[0] >= '0' && text[0] <= '7'; text.remove_prefix(1)) {
    value = value * 8 + static_cast<mode_t>(text[0] - '0');
    if (value > kAllBits) return false;
  }
  if (change.who != 0 || (!text.empty() && text[0] != ',')) return false;
  change.who = change.mentioned = kAllBits;
  change.value = value;
  return true;
}

// One operation's letters, from `text` on: an octal number, a class to copy, or permission
// letters. False when they make none.
bool compile_operation(char op, mode_t who, std::string_view& text, Change& change) {
  change.op = op;
  change.who = who;
  if (!text.empty() && text[0] >= '0' && text[0] <= '7')
    return compile_octal_operation(text, change);
  if (!text.empty() && std::strchr("ugo", text[0]) != nullptr) {
    change.kind = Change::copy;
    change.value = class_bits(text[0]) & 0777;  // only the permission bits are copied
    text.remove_prefix(1);
  } else {
    for (; !text.empty() && std::strchr("rwxXst", text[0]) != nullptr; text.remove_prefix(1)) {
      switch (text[0]) {
        case 'r':
          change.value |= S_IRUSR | S_IRGRP | S_IROTH;
          break;
        case 'w':
          change.value |= S_IWUSR | S_IWGRP | S_IWOTH;
          break;
        case 'x':
          change.value |= kExecute;
          break;
        case 'X':
          change.kind = Change::execute_if_any;
          break;
        case 's':
          change.value |= kSetIds;
          break;
        case 't':
          change.value |= S_ISVTX;
          break;
      }
    }
  }
  change.mentioned = who != 0 ? who & change.value : change.value;
  return true;
}

bool compile(std::string_view text, std::vector<Change>& out) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '7') return compile_octal(text, out);
  for (;;) {
    mode_t who = 0;
    for (; !text.empty() && std::strchr("ugoa", text[0]) != nullptr; text.remove_prefix(1))
      who |= class_bits(text[0]);
    if (text.empty() || std::strchr("+-=", text[0]) == nullptr) return false;
    while (!text.empty() && std::strchr("+-=", text[0]) != nullptr) {
      const char op = text[0];
      text.remove_prefix(1);
      if (!compile_operation(op, who, text, out.emplace_back())) return false;
    }
    if (text.empty()) return true;
    if (text[0] != ',') return false;
    text.remove_prefix(1);
  }
}

// The mode that `changes` make of `old`; `touched` gets the bits that they set or cleared.
mode_t adjust(mode_t old, bool dir, mode_t umask, const std::vector<Change>& changes,
              mode_t& touched) {
  mode_t mode = old & kAllBits;
  touched = 0;
  for (const Change& c : changes) {
    const mode_t omit = (dir ? kSetIds : 0) & ~c.mentioned;
    mode_t value = c.value;
    if (c.kind == Change::execute_if_any && (dir || (mode & kExecute) != 0)) value |= kExecute;
    if (c.kind == Change::copy) {
      value &= mode;
      value = ((value & 0444) != 0 ? 0444 : 0) | ((value & 0222) != 0 ? 0222 : 0) |
              ((value & 0111) != 0 ? 0111 : 0);
    }
    value &= (c.who != 0 ? c.who : ~umask) & ~omit;
    if (c.op == '=') {
      const mode_t preserved = (c.who != 0 ? ~c.who : 0) | omit;
      touched |= kAllBits & ~preserved;
      mode = (mode & preserved) | value;
    } else {
      touched |= value;
      mode = c.op == '+' ? mode | value : mode & ~value;
    }
  }
  return mode & kAllBits;
}

}  // namespace

bool apply_mode(std::string_view text, mode_t old, bool is_dir, mode_t umask, uint16_t& mode) {
  std::vector<Change> changes;
  if (!compile(text, changes)) return false;
  mode_t touched;
  mode = static_cast<uint16_t>(adjust(old, is_dir, umask, changes, touched));
  return true;
}

bool mkdir_mode(std::string_view text, mode_t umask, uint16_t& mode) {
  std::vector<Change> changes;
  if (!compile(text, changes)) return false;
  mode_t touched;
  const mode_t wanted = adjust(0777, true, umask, changes, touched);
  // As mkdir: a directory that gets special bits, or loses set-id bits, is made without group
  // and other write access first; only when that leaves a bit the mode names wrong does the
  // whole mode follow.
  const bool guarded = (wanted & 07000) != 0 || (touched & kSetIds) != 0;
  const mode_t made =
      (guarded ? wanted & ~static_cast<mode_t>(S_IWGRP | S_IWOTH) : wanted) & (0777 | S_ISVTX);
  mode = static_cast<uint16_t>(((made ^ wanted) & touched) != 0 ? wanted : made);
  return true;
}

bool is_chmod_mode_word(std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  // As chmod's getopt reads the word: its flags, until a letter of a mode takes the whole word
  // (-fr too, if as no valid mode); any other letter is an invalid option.
  for (char c : word.substr(1)) {
    if (c == '\0') return false;
    if (std::strchr("Rcfv", c) == nullptr)
      return std::strchr("rwxXstugoa,+=01234567", c) != nullptr;
  }
  return false;
}

uint16_t new_file_mode(mode_t mode, mode_t umask) {
  return static_cast<uint16_t>(mode & ~umask & 07777);
}

std::string symbolic_mode(mode_t m) {
  std::string s = S_ISDIR(m)    ? "d"
                  : S_ISLNK(m)  ? "l"
                  : S_ISFIFO(m) ? "p"
                  : S_ISSOCK(m) ? "s"
                  : S_ISCHR(m)  ? "c"
                  : S_ISBLK(m)  ? "b"
                                : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    s += (m & (0400 >> i)) ? rwx[i] : '-';
  if (m & S_ISUID) s[3] = (m & S_IXUSR) ? 's' : 'S';
  if (m & S_ISGID) s[6] = (m & S_IXGRP) ? 's' : 'S';
  if (m & S_ISVTX) s[9] = (m & S_IXOTH) ? 't' : 'T';
  return s;
}

bool parse_mode(std::string_view text, uint16_t& mode) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    v = v * 8 + static_cast<unsigned>(c - '0');
  }
  if (v > 07777) return false;
  mode = static_cast<uint16_t>(v);
  return true;
}

const char* file_type_words(const struct stat& st) {
  const mode_t m = st.st_mode;
  if (S_ISREG(m)) return st.st_size == 0 ? "regular empty file" : "regular file";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character special file";
  if (S_ISBLK(m)) return "block special file";
  return "weird file";
}

}  // namespace zfa::cli
