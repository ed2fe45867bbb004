// SPDX-License-Identifier: MIT
// zfa ls: operands that are no directories first, then each directory's names, sorted, in the
// formats of ls: one per line, columns (-C, -x) or long (-l, -n), with ls's options for sizes,
// inodes, indicators and order. Status records come pipelined, and only when an option needs
// them.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "identity.h"
#include "modes.h"
#include "names.h"
#include "quote.h"
#include "quoting_style.h"
#include "walk_helpers.h"

namespace zfa::cli {
namespace {

constexpr int kWidthOption = 'w';
constexpr int kShowControl = 700;

struct Listing {
  enum Format { one_per_line, columns, across, long_format } format;
  enum Order { by_name, by_time, by_size } order;
  bool numeric, human, classify, inode, reverse, directories;
  bool recursive;     // -R: each directory below too, after the listing it is in
  bool hide_control;  // names as they are show '?' for what is unprintable (-q)
  // Which symbolic links are reported as what they lead to: none (beyond a link operand to a
  // directory without -l, -d or -F), the operands (-H), or every one (-L).
  enum Dereference { operands_to_directories, operands, every_link } dereference;
  int all;  // 'a', 'A' or 0
  size_t width;
  Quoting quoting;
};

// One name to show: as shown, where to find it, and its status when an option needs it.
struct Entry {
  std::string name;
  std::string path;
  struct stat st {};
  std::optional<struct stat> target;  // what a link points to, for -l with -F
  size_t below = SIZE_MAX;            // -R: the directory's own listing, when it has one
  // An entry that could not be looked at, or with -L a link that leads nowhere: its type is known
  // at most, and the rest shows as '?', as in ls.
  bool unknown = false;
};

// The width of the output for columns: -w (checked), else the terminal's, else COLUMNS, else 80.
size_t line_width(const std::string* option) {
  size_t width = 80;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    const unsigned long v = std::strtoul(columns, &end, 10);
    if (*end == '\0' && v > 0) {
      width = v;
    } else {
      complain("ignoring invalid width in environment variable COLUMNS: " + quote_text(columns));
    }
  }
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != -1 && ws.ws_col > 0) width = ws.ws_col;
  if (option != nullptr) width = std::strtoul(option->c_str(), nullptr, 10);
  return width == 0 ? SIZE_MAX : width;  // -w 0: no limit
}

Listing read_options(const Args& args, int& status) {
  Listing l{};
  l.format = isatty(STDOUT_FILENO) ? Listing::columns : Listing::one_per_line;
  for (const auto& [key, value] : args.options) {
    if (key == 'l' || key == 'n') l.format = Listing::long_format;
    if (key == 'C') l.format = Listing::columns;
    if (key == 'x') l.format = Listing::across;
    // -1 after -l leaves the long listing, as in ls.
    if (key == '1' && l.format != Listing::long_format) l.format = Listing::one_per_line;
  }
  const int order = args.last_of({'t', 'S'});
  l.order = order == 't' ? Listing::by_time : order == 'S' ? Listing::by_size : Listing::by_name;
  l.numeric = args.has('n');
  l.human = args.has('h');
  l.classify = args.has('F');
  l.inode = args.has('i');
  l.reverse = args.has('r');
  l.directories = args.has('d');
  l.recursive = args.has('R') && !l.directories;
  l.all = args.last_of({'a', 'A'});
  const int dereference = args.last_of({'L', 'H'});
  l.dereference = dereference == 'L'   ? Listing::every_link
                  : dereference == 'H' ? Listing::operands
                                       : Listing::operands_to_directories;
  if (const std::string* w = args.value(kWidthOption); w != nullptr) {
    char* end = nullptr;
    std::strtoul(w->c_str(), &end, 10);  // a width too large for a number has no limit
    if (w->empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>((*w)[0]))) {
      status = complain("ls: invalid line width: " + quote_text(*w));
      return l;
    }
  }
  if (l.format == Listing::columns || l.format == Listing::across)
    l.width = line_width(args.value(kWidthOption));
  const bool chosen = args.has('N') || args.has('b') || args.has('Q') || args.has(kQuotingStyle);
  l.quoting = output_quoting(args);
  if (!chosen) l.quoting = environment_quoting("ls", l.quoting);
  if (l.quoting == Quoting::escape) l.quoting = Quoting::escape_blanks;
  l.hide_control = isatty(STDOUT_FILENO) ? args.last_of({'q', kShowControl}) != kShowControl
                                         : args.last_of({'q', kShowControl}) == 'q';
  return l;
}

// A name as this listing shows it.
std::string show(const std::string& name, const Listing& l) {
  return l.hide_control ? with_questions(shown(name, l.quoting)) : shown(name, l.quoting);
}

// A directory's name in its heading, as ls quotes it there: a blank is not escaped, and a ':'
// asks for quotes, or is escaped in the styles that escape.
std::string heading_name(const std::string& dir, const Listing& l) {
  Quoting q = l.quoting == Quoting::escape_blanks ? Quoting::escape : l.quoting;
  const bool colon = dir.find(':') != std::string::npos;
  bool escape_colon = colon && (q == Quoting::c || q == Quoting::escape || q == Quoting::locale ||
                                q == Quoting::clocale);
  if (colon && q == Quoting::shell) q = Quoting::shell_always;
  if (colon && q == Quoting::shell_plain) q = Quoting::shell_plain_always;
  if (colon && q == Quoting::c_maybe) q = Quoting::c;  // quoted, the ':' as it is
  std::string out = l.hide_control ? with_questions(shown(dir, q)) : shown(dir, q);
  for (size_t at = 0; escape_colon && (at = out.find(':', at)) != std::string::npos; at += 2)
    out.insert(at, "\\");
  return out;
}

bool needs_status(const Listing& l) {
  return l.format == Listing::long_format || l.order != Listing::by_name || l.classify || l.inode;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void sort_entries(std::vector<Entry>& entries, const Listing& l) {
  auto by_name = [](const Entry& a, const Entry& b) {
    return std::strcoll(a.name.c_str(), b.name.c_str()) < 0;
  };
  auto less = [&](const Entry& a, const Entry& b) {
    if (l.order == Listing::by_time &&
        (before(a.st.st_mtim, b.st.st_mtim) || before(b.st.st_mtim, a.st.st_mtim))) {
      return before(b.st.st_mtim, a.st.st_mtim);  // newest first
    }
    if (l.order == Listing::by_size && a.st.st_size != b.st.st_size) {
      return a.st.st_size > b.st.st_size;  // largest first
    }
    return by_name(a, b);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    return l.reverse ? less(b, a) : less(a, b);
  });
}

// The character -F puts after a name of this type; none for a plain file.
const char* indicator(const struct stat& st, bool following_link) {
  const mode_t m = st.st_mode;
  if (S_ISDIR(m)) return "/";
  if (S_ISLNK(m) && !following_link) return "@";
  if (S_ISFIFO(m)) return "|";
  if (S_ISSOCK(m)) return "=";
  if (S_ISREG(m) && (m & 0111) != 0) return "*";
  return "";
}

// A size as ls -h shows it: powers of 1024, one decimal below 10, always rounded up.
std::string human_size(uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  const char* units = "KMGTPEZY";
  uintmax_t scale = 1024;
  int unit = 0;
  while (unit < 7 && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  for (;;) {
    const uintmax_t tenths = (bytes * 10 + scale - 1) / scale;  // rounded up
    if (tenths < 100) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + units[unit];
    }
    const uintmax_t whole = (bytes + scale - 1) / scale;
    if (whole < 1024 || unit == 7) return std::to_string(whole) + units[unit];
    scale *= 1024;
    ++unit;
  }
}

// An owner or group column: a name, or the number when there is none (or with -n).
struct Id {
  std::string text;
  bool number;
};

Id owner_name(uid_t uid, bool numeric) {
  const std::optional<std::string>* name = numeric ? nullptr : &user_name_of(uid);
  return name != nullptr && *name ? Id{**name, false} : Id{std::to_string(uid), true};
}

Id group_name(gid_t gid, bool numeric) {
  const std::optional<std::string>* name = numeric ? nullptr : &group_name_of(gid);
  return name != nullptr && *name ? Id{**name, false} : Id{std::to_string(gid), true};
}

// Names stand left in their column, numbers right, as in ls.
std::string padded(const Id& id, size_t width) {
  const std::string pad(width - std::min(width, id.text.size()), ' ');
  return id.number ? pad + id.text : id.text + pad;
}

// ls's default time: "Mon DD HH:MM" within the last six months (of a mean Gregorian year),
// else "Mon DD  YYYY", in the local time zone.
std::string long_time(const timespec& when, timespec& now) {
  if (before(now, when)) clock_gettime(CLOCK_REALTIME, &now);  // a file newer than our clock
  timespec half_year_ago = now;
  half_year_ago.tv_sec -= 31556952 / 2;
  const bool recent = before(half_year_ago, when) && before(when, now);
  tm local{};
  if (localtime_r(&when.tv_sec, &local) == nullptr) return std::to_string(when.tv_sec);
  char out[64];
  std::strftime(out, sizeof out, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
  return out;
}

// The blocks of 512 bytes that these entries take, as "total" counts them.
uintmax_t blocks_of(const std::vector<Entry>& entries) {
  uintmax_t blocks = 0;
  for (const auto& e : entries)
    blocks += e.unknown ? 0 : static_cast<uintmax_t>(e.st.st_blocks);
  return blocks;
}

std::string total_line(const std::vector<Entry>& entries, const Listing& l) {
#ifdef S_BLKSIZE
  constexpr uintmax_t kBlock = S_BLKSIZE;  // the unit of st_blocks
#else
  constexpr uintmax_t kBlock = 512;
#endif
  const uintmax_t bytes = blocks_of(entries) * kBlock;
  return "total " + (l.human ? human_size(bytes) : std::to_string((bytes + 1023) / 1024)) + "\n";
}

// The names as shown, with the space that ls puts before an unquoted name where others in the
// same listing are quoted (in columns and long listings only, so that names line up). Among the
// FILEs, the others are all FILEs, the directories and those that cannot be accessed too
// (`others_quoted`).
std::vector<std::string> shown_names(const std::vector<Entry>& entries, const Listing& l,
                                     bool others_quoted = false) {
  std::vector<std::string> names;
  bool some_quoted = others_quoted;
  for (const auto& e : entries) {
    names.push_back(show(e.name, l));
    some_quoted = some_quoted || names.back() != e.name;
  }
  // As ls, not in columns without a width limit (-w 0), which stand on one line.
  const bool align = some_quoted && l.format != Listing::one_per_line &&
                     (l.format == Listing::long_format || l.width != SIZE_MAX) &&
                     (l.quoting == Quoting::shell || l.quoting == Quoting::shell_plain ||
                      l.quoting == Quoting::c_maybe);
  for (auto& n : names) {
    if (align && n[0] != '\'' && n[0] != '"') n.insert(0, " ");
  }
  return names;
}

std::vector<std::string> inode_column(const std::vector<Entry>& entries) {
  std::vector<std::string> inodes;
  size_t width = 0;
  for (const auto& e : entries) {
    inodes.push_back(e.unknown ? "?" : std::to_string(static_cast<uintmax_t>(e.st.st_ino)));
    width = std::max(width, inodes.back().size());
  }
  for (auto& i : inodes)
    i.insert(0, width - i.size(), ' ');
  return inodes;
}

// The entries as ls -l prints them, in columns as wide as their widest field. The first
// `extra` entries only widen the columns: ls sizes the operands' columns with the directories
// among them too.
void print_long(Helper& helper, const std::vector<Entry>& entries, const Listing& l,
                size_t extra = 0, bool others_quoted = false) {
  struct Fields {
    std::string links;
    Id owner, group;
    std::string size, major, minor;
    bool device;
  };
  std::vector<Fields> rows;
  size_t links_w = 0, owner_w = 0, group_w = 0, size_w = 0, major_w = 0, minor_w = 0;
  for (const auto& e : entries) {
    const uintmax_t bytes = static_cast<uintmax_t>(e.st.st_size);
    Fields f = e.unknown ? Fields{"?", {"?", false}, {"?", false}, "?", "", "", false}
                         : Fields{std::to_string(static_cast<uintmax_t>(e.st.st_nlink)),
                                  owner_name(e.st.st_uid, l.numeric),
                                  group_name(e.st.st_gid, l.numeric),
                                  l.human ? human_size(bytes) : std::to_string(bytes),
                                  std::to_string(major(e.st.st_rdev)),
                                  std::to_string(minor(e.st.st_rdev)),
                                  S_ISCHR(e.st.st_mode) || S_ISBLK(e.st.st_mode)};
    links_w = std::max(links_w, f.links.size());
    owner_w = std::max(owner_w, f.owner.text.size());
    group_w = std::max(group_w, f.group.text.size());
    if (f.device) {
      major_w = std::max(major_w, f.major.size());
      minor_w = std::max(minor_w, f.minor.size());
      size_w = std::max(size_w, major_w + 2 + minor_w);
    } else {
      size_w = std::max(size_w, f.size.size());
    }
    rows.push_back(std::move(f));
  }
  const std::vector<std::string> names = shown_names(entries, l, others_quoted);
  const std::vector<std::string> inodes = l.inode ? inode_column(entries) : names;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // An unknown time stands right in the time column, as wide as a time is.
  const int time_w = static_cast<int>(display_width(long_time(now, now)));
  for (size_t i = extra; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const Fields& f = rows[i];
    std::string size = f.size;
    if (f.device) {
      const size_t pad =
          major_w + (size_w > major_w + 2 + minor_w ? size_w - major_w - 2 - minor_w : 0);
      size = std::string(pad - std::min(pad, f.major.size()), ' ') + f.major + ", " +
             std::string(minor_w - f.minor.size(), ' ') + f.minor;
    }
    std::string name = names[i];
    if (e.unknown) {
      const char type = (e.st.st_mode & S_IFMT) == 0 ? '?' : symbolic_mode(e.st.st_mode)[0];
      std::printf("%s%s%c????????? %*s %s %s %*s %*s %s\n", l.inode ? inodes[i].c_str() : "",
                  l.inode ? " " : "", type, static_cast<int>(links_w), "?",
                  padded(f.owner, owner_w).c_str(), padded(f.group, group_w).c_str(),
                  static_cast<int>(size_w), "?", time_w, "?", name.c_str());
      continue;
    }
    if (S_ISLNK(e.st.st_mode)) {
      if (DataReply target = helper.readlink(e.path); target.result >= 0) {
        name += " -> " + show(target.data, l);
        if (l.classify && e.target) name += indicator(*e.target, true);
      }
    } else if (l.classify) {
      name += indicator(e.st, false);
    }
    std::printf("%s%s%s %*s %s %s %*s %s %s\n", l.inode ? inodes[i].c_str() : "",
                l.inode ? " " : "", symbolic_mode(e.st.st_mode).c_str(), static_cast<int>(links_w),
                f.links.c_str(), padded(f.owner, owner_w).c_str(), padded(f.group, group_w).c_str(),
                static_cast<int>(size_w), size.c_str(), long_time(e.st.st_mtim, now).c_str(),
                name.c_str());
  }
}

// Moves from column `from` to column `to` with tabs of eight where they fit, as ls does (and
// only blanks on a line without limit).
void indent(size_t from, size_t to, bool tabs) {
  while (from < to) {
    if (tabs && to / 8 > (from + 1) / 8) {
      std::fputc('\t', stdout);
      from += 8 - from % 8;
    } else {
      std::fputc(' ', stdout);
      ++from;
    }
  }
}

// The names in as many columns as fit in the width, down each column (-C) or across (-x).
void print_columns(const std::vector<std::string>& cells, const Listing& l) {
  const size_t n = cells.size();
  if (n == 0) return;
  std::vector<size_t> lengths;
  for (const auto& cell : cells)
    lengths.push_back(display_width(cell));
  constexpr size_t kMinColumn = 3;  // a name of one character and two blanks
  const bool down = l.format == Listing::columns;
  const size_t max_cols = std::max<size_t>(1, std::min(n, l.width / kMinColumn));
  struct Fit {
    bool valid = true;
    size_t line = 0;
    std::vector<size_t> widths;
  };
  std::vector<Fit> fits(max_cols);
  for (size_t c = 0; c < max_cols; ++c) {
    fits[c].line = (c + 1) * kMinColumn;
    fits[c].widths.assign(c + 1, kMinColumn);
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < max_cols; ++c) {
      Fit& fit = fits[c];
      if (!fit.valid) continue;
      const size_t column = down ? i / ((n + c) / (c + 1)) : i % (c + 1);
      const size_t length = lengths[i] + (column == c ? 0 : 2);
      if (fit.widths[column] < length) {
        fit.line += length - fit.widths[column];
        fit.widths[column] = length;
        fit.valid = fit.line < l.width;
      }
    }
  }
  size_t cols = max_cols;
  while (cols > 1 && !fits[cols - 1].valid)
    --cols;
  const std::vector<size_t>& widths = fits[cols - 1].widths;
  const size_t rows = n / cols + (n % cols != 0);
  for (size_t row = 0; row < (down ? rows : 1); ++row) {
    size_t pos = 0, column = 0;
    for (size_t i = down ? row : 0; i < n; i += down ? rows : 1) {
      if (!down && i > 0 && i % cols == 0) {
        std::fputc('\n', stdout);
        pos = 0;
        column = 0;
      }
      std::fputs(cells[i].c_str(), stdout);
      const size_t next = i + (down ? rows : 1);
      if (next >= n || (!down && next % cols == 0)) {
        ++column;
        continue;
      }
      indent(pos + lengths[i], pos + widths[column], l.width != SIZE_MAX);
      pos += widths[column++];
    }
    std::fputc('\n', stdout);
  }
}

// The entries in the chosen format other than the long one.
void print_short(const std::vector<Entry>& entries, const Listing& l, bool others_quoted = false) {
  std::vector<std::string> cells = shown_names(entries, l, others_quoted);
  const std::vector<std::string> inodes = l.inode ? inode_column(entries) : cells;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (l.classify) cells[i] += indicator(entries[i].st, false);
    if (l.inode) cells[i] = inodes[i] + " " + cells[i];
  }
  if (l.format == Listing::one_per_line) {
    for (const auto& cell : cells)
      std::printf("%s\n", cell.c_str());
  } else {
    print_columns(cells, l);
  }
}

// An entry of `dir` as ls names it in a message: without "./" in the directory ".".
std::string named_in(const std::string& dir, const std::string& name) {
  return dir == "." ? name : inside(dir, name);
}

// An entry that could not be looked at, shown as ls shows it: nothing known of it but, where
// -L could not follow a link, that it is one. The listing gives no type, so that of an entry
// that cannot be looked at at all shows as '?', as ls shows it where the file system gives none.
void as_unknown(Helper& helper, Entry& e, bool followed) {
  const StatReply link = followed ? helper.lstat(e.path) : StatReply{};
  e.st = {};
  e.st.st_mode = followed && link.ok() ? link.st.st_mode & S_IFMT : 0;
  e.unknown = true;
}

// Status records for `entries` (all but their names' status is asked in one pipeline), and for
// -l -F what their links point to. Entries that cannot be looked up are named and shown as
// unknown; returns 1 then, else 0.
int look_up(Helper& helper, const std::string& dir, std::vector<Entry>& entries, const Listing& l) {
  std::vector<std::string> paths;
  for (const auto& e : entries)
    paths.push_back(e.path);
  const bool follow = l.dereference == Listing::every_link;
  const std::vector<StatReply> replies = helper.stat_many(paths, follow);
  std::vector<Entry> found;
  int status = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (replies[i].result != 0) {
      status = complain("cannot access " + quote(named_in(dir, entries[i].name)), replies[i].error);
      as_unknown(helper, entries[i], follow);
      found.push_back(std::move(entries[i]));
      continue;
    }
    entries[i].st = replies[i].st;
    if (l.classify && l.format == Listing::long_format && S_ISLNK(entries[i].st.st_mode)) {
      if (StatReply t = helper.stat(entries[i].path); t.result == 0) entries[i].target = t.st;
    }
    found.push_back(std::move(entries[i]));
  }
  entries = std::move(found);
  return status;
}

// Whether -a or -A shows this name.
bool shown_entry(const std::string& name, const Listing& l) {
  const bool dot = name.starts_with('.'), dots = name == "." || name == "..";
  return !dot || l.all == 'a' || (l.all == 'A' && !dots);
}

// A directory's heading when asked (after a blank line but for the first listing), before
// anything is said of its entries, as ls says it once the directory is open.
void print_heading(const std::string& dir, const Listing& l, bool heading, bool& first) {
  if (heading) {
    if (!first) std::printf("\n");
    std::printf("%s:\n", heading_name(dir, l).c_str());
  }
  first = false;
}

// A directory's entries sorted, in the chosen format.
void print_listing(Helper& helper, std::vector<Entry>& entries, const Listing& l) {
  sort_entries(entries, l);
  if (l.format == Listing::long_format) {
    std::printf("%s", total_line(entries, l).c_str());
    print_long(helper, entries, l);
  } else {
    print_short(entries, l);
  }
}

int list_directory(Helper& helper, const std::string& dir, const Listing& l, bool heading,
                   bool& first) {
  ListReply list = helper.list_directory(dir);
  if (list.result < 0 && list.names.empty()) {
    complain("cannot open directory " + quote(dir), list.error);
    return 2;
  }
  std::vector<Entry> entries;
  for (auto& name : list.names) {
    if (shown_entry(name, l)) entries.push_back({name, inside(dir, name), {}, {}});
  }
  print_heading(dir, l, heading, first);
  int status = needs_status(l) ? look_up(helper, dir, entries, l) : 0;
  print_listing(helper, entries, l);
  if (list.result < 0) {
    complain("reading directory " + quote(dir), list.error);
    status = std::max(status, 1);
  }
  return status;
}

// One directory of a tree that ls -R lists: its entries as the walk found them, or why it could
// not be opened.
struct Listed {
  std::string path;
  struct stat st {};
  std::vector<Entry> entries;
  int error = 0;      // opening or listing it failed
  bool loop = false;  // -L: it is one of the directories it is in
  // Its entries that could not be looked up, named as ls names them when it lists the directory.
  std::vector<std::pair<std::string, int>> failures;
};

// The tree at `top` as the library's walk finds it (through each folder it holds, following a
// link only as `follow` says), every directory's entries gathered before any is printed: the
// walk goes in the platform's order, ls in its own sorted one.
std::vector<Listed> gather_tree(Helper& helper, const std::string& top, WalkOptions::Follow follow,
                                const Listing& l, int& status) {
  std::vector<Listed> dirs;
  std::vector<size_t> open;  // the directory of each depth being walked
  WalkOptions options;
  options.follow = follow;
  // Directories are read ahead by several helpers, all but the hidden ones that are not shown.
  options.helpers = walk_helpers();
  options.may_enter_ahead = [&](const WalkEntry& e) { return shown_entry(base_name(e.path), l); };
  // Names and which of them are directories are all that is shown without an option that needs
  // status records.
  options.names_only = !needs_status(l);
  helper.walk(
      top,
      [&](const WalkEntry& e) {
        if (e.visit == WalkEntry::Visit::unreadable) {
          dirs[open.back()].loop = e.loop;
          dirs[open.back()].error = e.failure.error != 0 ? e.failure.error : EAGAIN;
          return WalkAction::go_on;
        }
        open.resize(e.depth);
        const std::string name = e.depth == 0 ? e.path : base_name(e.path);
        if (e.depth > 0 && !shown_entry(name, l)) return WalkAction::skip;
        Entry entry{name, e.path, e.status.st, {}};
        // Followed, a link is reported as itself when it leads nowhere: the walk has no error
        // for it then, so it is asked again.
        const bool unfollowed = follow == WalkOptions::Follow::always && e.depth > 0 &&
                                e.status.ok() && S_ISLNK(e.status.st.st_mode);
        if (e.depth > 0 && (!e.status.ok() || unfollowed)) {
          const int error = unfollowed ? helper.stat(e.path).error : e.status.error;
          Listed& in = dirs[open[e.depth - 1]];
          in.failures.emplace_back(named_in(in.path, name), error);
          status = std::max(status, 1);
          as_unknown(helper, entry, follow == WalkOptions::Follow::always);
          dirs[open[e.depth - 1]].entries.push_back(std::move(entry));
          return WalkAction::skip;
        }
        if (e.is_directory()) {
          entry.below = dirs.size();
          dirs.push_back({e.path, e.status.st, {}, 0, false, {}});
          open.push_back(entry.below);
        }
        if (e.depth > 0) dirs[open[e.depth - 1]].entries.push_back(std::move(entry));
        return WalkAction::go_on;
      },
      options);
  return dirs;
}

// ls -R of the directory `top`: its listing, then each directory in it in the order listed, and
// so on below. A directory below that cannot be opened is named with status 1, `top` with 2.
int list_tree(Helper& helper, const std::string& top, WalkOptions::Follow follow, const Listing& l,
              bool& first) {
  int status = 0;
  std::vector<Listed> dirs = gather_tree(helper, top, follow, l, status);
  if (dirs.empty()) {
    complain("cannot open directory " + quote(top), ENOTDIR);
    return 2;
  }
  std::vector<std::pair<size_t, size_t>> pending{{0, SIZE_MAX}};  // a directory, its parent's
  while (!pending.empty()) {
    const auto [at, parent] = pending.back();
    pending.pop_back();
    Listed& dir = dirs[at];
    if (dir.loop) {
      complain(quote(dir.path, false) + ": not listing already-listed directory");
      status = 2;
      continue;
    }
    if (dir.error != 0) {
      complain("cannot open directory " + quote(dir.path), dir.error);
      status = std::max(status, at == 0 ? 2 : 1);
      continue;
    }
    print_heading(dir.path, l, true, first);
    for (const auto& [path, error] : dir.failures)
      complain("cannot access " + quote(path), error);
    if (l.all == 'a') {
      struct stat up {};
      if (parent != SIZE_MAX) {
        up = dirs[parent].st;
      } else if (needs_status(l)) {
        if (StatReply r = helper.lstat(inside(dir.path, "..")); r.result == 0) up = r.st;
      }
      dir.entries.push_back({".", inside(dir.path, "."), dir.st, {}});
      dir.entries.push_back({"..", inside(dir.path, ".."), up, {}});
    }
    if (l.classify && l.format == Listing::long_format) {
      for (auto& e : dir.entries) {
        if (!S_ISLNK(e.st.st_mode) || e.unknown) continue;
        if (StatReply t = helper.stat(e.path); t.result == 0) e.target = t.st;
      }
    }
    print_listing(helper, dir.entries, l);
    if (!output_written()) return 2;
    for (auto e = dir.entries.rbegin(); e != dir.entries.rend(); ++e) {
      if (e->below != SIZE_MAX) pending.emplace_back(e->below, at);
    }
    dir.entries = {};  // printed: its memory goes back
  }
  return status;
}

int run_ls(Session& s, const Command&, const Args& args) {
  int status = 0;
  const Listing l = read_options(args, status);
  if (status != 0) return 2;
  std::vector<std::string> operands = args.operands;
  if (operands.empty()) operands.push_back(".");
  // As ls: -H and -L follow a symbolic link operand; without them -l, -d and -F show it itself,
  // and otherwise a link to a directory is listed as that directory, and one that names nothing
  // is shown itself.
  const bool to_directories = l.dereference == Listing::operands_to_directories;
  const bool follow =
      !to_directories || !(l.format == Listing::long_format || l.directories || l.classify);
  std::vector<Entry> files, dirs;
  bool operands_quoted = false;  // any FILE, listed or not, as ls lines up the others with it
  for (const auto& path : operands) {
    operands_quoted = operands_quoted || show(path, l) != path;
    StatReply st = follow ? s.helper->stat(path) : s.helper->lstat(path);
    if (follow && to_directories &&
        (st.result == 0 ? !S_ISDIR(st.st.st_mode) : st.error == ENOENT)) {
      if (StatReply link = s.helper->lstat(path); link.result == 0 || st.result != 0) st = link;
    }
    if (st.result != 0) {
      complain("cannot access " + quote(path), st.error);
      status = 2;
      continue;
    }
    if (l.classify && l.format == Listing::long_format && S_ISLNK(st.st.st_mode)) {
      Entry e{path, path, st.st, {}};
      if (StatReply t = s.helper->stat(path); t.result == 0) e.target = t.st;
      files.push_back(std::move(e));
      continue;
    }
    (S_ISDIR(st.st.st_mode) && !l.directories ? dirs : files).push_back({path, path, st.st, {}});
  }
  sort_entries(files, l);
  sort_entries(dirs, l);
  if (l.format == Listing::long_format) {
    // The operands' columns are as wide as the directories among them make them too.
    std::vector<Entry> all = files.empty() ? std::vector<Entry>{} : dirs;
    all.insert(all.end(), files.begin(), files.end());
    print_long(*s.helper, all, l, files.empty() ? 0 : dirs.size(), operands_quoted);
  } else {
    print_short(files, l, operands_quoted);
  }
  if (!files.empty() && !dirs.empty()) std::printf("\n");
  const bool headings = operands.size() > 1 || status != 0;
  bool first = true;
  const WalkOptions::Follow below = l.dereference == Listing::every_link
                                        ? WalkOptions::Follow::always
                                    : follow ? WalkOptions::Follow::root
                                             : WalkOptions::Follow::never;
  for (const auto& dir : dirs) {
    const int listed = l.recursive ? list_tree(*s.helper, dir.path, below, l, first)
                                   : list_directory(*s.helper, dir.path, l, headings, first);
    status = std::max(status, listed);
    if (!output_written()) return 2;
  }
  return status;
}

constexpr OptionSpec kLsOptions[] = {
    {'a', "all", nullptr, "do not hide names starting with '.'"},
    {'A', "almost-all", nullptr, "as -a, without '.' and '..'"},
    {'b', "escape", nullptr, "print C-style escapes for nongraphic characters"},
    {'C', nullptr, nullptr, "list names in columns, down each (the default on a terminal)"},
    {'d', "directory", nullptr, "list directories themselves, not their contents"},
    {'F', "classify", nullptr, "put after each name its type's indicator (one of */=@|)"},
    {'h', "human-readable", nullptr, "with -l, print sizes like 1K 234M 2G"},
    {'H', "dereference-command-line", nullptr, "follow the symbolic links named as FILE"},
    {'i', "inode", nullptr, "print each file's inode number"},
    {'l', nullptr, nullptr,
     "long listing: mode, links, owner, group, size, modification time, name (and a link's "
     "target); a symbolic link FILE is shown itself"},
    {'L', "dereference", nullptr,
     "show what every symbolic link leads to, not the link (one that leads nowhere is shown "
     "itself, with '?' for what is not known)"},
    {'n', "numeric-uid-gid", nullptr, "as -l, with numeric user and group ids"},
    {'Q', "quote-name", nullptr, "enclose entry names in double quotes"},
    {'r', "reverse", nullptr, "reverse the order of the sort"},
    {'R', "recursive", nullptr, "list the directories below too, each after the listing it is in"},
    {'S', nullptr, nullptr, "sort by size, largest first"},
    {'t', nullptr, nullptr, "sort by modification time, newest first"},
    {'q', "hide-control-chars", nullptr,
     "print ? for what cannot be shown in names as they are (the default on a terminal)"},
    {kShowControl, "show-control-chars", nullptr,
     "print names as they are, also on a terminal (with -N)"},
    {kWidthOption, "width", "COLS", "assume the output is COLS columns wide"},
    {'x', nullptr, nullptr, "list names in columns, across each line"},
    {'1', nullptr, nullptr, "one name per line (the default when not on a terminal)"},
    kLiteralOption,
    kQuotingOption,
};

constexpr char kLsDetails[] =
    "With -l, a directory's names follow a line \"total N\": the space they take in 1024-byte\n"
    "blocks. Times within the last six months show the hour, others the year, in the local\n"
    "time zone (TZ). Columns fill the terminal's width, else COLUMNS, else 80.\n"
    "Exit status: 0 if all went well, 1 for a directory that could not be read to its end, 2 for\n"
    "a FILE that could not be accessed or listed.\n";

}  // namespace

const Command ls_command = {
    .name = "ls",
    .usage = "[OPTION]... [FILE]...",
    .summary = "List each directory's names (and each other FILE), sorted by name; no FILE: '.'.",
    .options = kLsOptions,
    .details = kLsDetails,
    .usage_status = 2,
    .run = run_ls};

}  // namespace zfa::cli
