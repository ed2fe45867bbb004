// SPDX-License-Identifier: MIT
// zfa stat: the status of files as stat prints it, by default, tersely (-t) or in a format of
// the user's (-c, --printf). The status record carries no birth time: the Birth line reads
// "Birth: -", %w prints "-" and %W 0, as stat does where the time is unknown.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "modes.h"
#include "names.h"
#include "quote.h"
#include "quoting_style.h"

namespace zfa::cli {
namespace {

constexpr int kPrintf = 400;

std::string user_name(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "UNKNOWN";
}

std::string group_name(gid_t gid) {
  const group* gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : "UNKNOWN";
}

std::string format_time(const timespec& t) {
  tm local{};
  localtime_r(&t.tv_sec, &local);
  char head[64], zone[16];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char out[112];
  std::snprintf(out, sizeof out, "%s.%09ld %s", head, static_cast<long>(t.tv_nsec), zone);
  return out;
}

// What a format is about: the name as given, its status record, and the helper to ask for a
// link's target or a mount point.
struct Subject {
  Helper& helper;
  const std::string& path;
  const struct stat& st;
  int status = 0;                                // 1 once something asked for could not be told
  Quoting name_quoting = Quoting::shell_always;  // for %N: QUOTING_STYLE's, as stat reads it
};

// The directory on whose file system `path` lies: the highest one above it on the same device.
std::string mount_point(Subject& s) {
  std::string dir = S_ISDIR(s.st.st_mode) ? s.path : directory_part(s.path);
  if (dir.empty()) dir = ".";
  // stat enters a directory to look for its mount point: one the user may not search fails so.
  if (S_ISDIR(s.st.st_mode)) {
    if (StatReply in = s.helper.stat(inside(dir, ".")); in.result != 0) {
      s.status = complain("cannot change to directory " + quote(s.path), in.error);
      return "?";
    }
  }
  int error = 0;
  std::string name = canonical_name(s.helper, dir, Canonical::existing, error);
  if (error != 0) {
    s.status = complain("cannot find mount point of " + quote(s.path), error);
    return "?";
  }
  while (name != "/") {
    const std::string parent = name.substr(0, std::max<size_t>(1, name.rfind('/')));
    StatReply up = s.helper.stat(parent);
    if (up.result != 0 || up.st.st_dev != s.st.st_dev) break;
    name = parent;
  }
  return name;
}

// One directive: its flags, width and precision as printf takes them, then its letter(s).
struct Directive {
  std::string flags;  // of "-+ #0'"
  int width = 0;
  int precision = -1;
  bool bare_point = false;  // a '.' without digits: a time then shows all nine
  std::string conversion;   // "n", "Hd", ...
};

// The printf format for `d`; a string takes only '-' of the flags.
std::string with_flags(const Directive& d, const char* length_and_type, bool numeric) {
  std::string f = "%";
  for (char c : d.flags) {
    if (numeric || c == '-') f += c;
  }
  if (d.width > 0) f += std::to_string(d.width);
  if (d.precision >= 0) f += "." + std::to_string(d.precision);
  return f + length_and_type;
}

std::string signed_field(const Directive& d, intmax_t v) {
  char out[128];
  std::snprintf(out, sizeof out, with_flags(d, "jd", true).c_str(), v);
  return out;
}

std::string unsigned_field(const Directive& d, uintmax_t v, const char* type = "ju") {
  char out[128];
  std::snprintf(out, sizeof out, with_flags(d, type, true).c_str(), v);
  return out;
}

std::string string_field(const Directive& d, const std::string& v) {
  std::string out(v.size() + 128, '\0');
  int n = std::snprintf(out.data(), out.size(), with_flags(d, "s", false).c_str(), v.c_str());
  if (n >= static_cast<int>(out.size())) {
    out.resize(static_cast<size_t>(n) + 1);
    n = std::snprintf(out.data(), out.size(), with_flags(d, "s", false).c_str(), v.c_str());
  }
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Seconds since the epoch, with a fraction of `precision` digits when one is given.
std::string seconds_field(const Directive& d, const timespec& t) {
  if (d.precision < 0) return signed_field(d, static_cast<intmax_t>(t.tv_sec));
  std::string text = std::to_string(static_cast<intmax_t>(t.tv_sec));
  const int digits = d.bare_point ? 9 : d.precision;
  if (digits > 0) {
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(t.tv_nsec));
    std::string fraction = nanos;
    fraction.resize(static_cast<size_t>(digits), '0');
    text += "." + fraction;
  }
  const bool left = d.flags.find('-') != std::string::npos;
  const bool zeros = !left && d.flags.find('0') != std::string::npos;
  const size_t width = static_cast<size_t>(d.width);
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), zeros ? '0' : ' ');
  if (left) return text + pad;
  if (zeros && text[0] == '-') return "-" + pad + text.substr(1);
  return pad + text;
}

// The text of one directive about `s`; "?" for a letter that names nothing.
std::string directive_text(Subject& s, const Directive& d) {
  const struct stat& st = s.st;
  const std::string& c = d.conversion;
  if (c == "a") return unsigned_field(d, st.st_mode & 07777, "jo");
  if (c == "A") return string_field(d, symbolic_mode(st.st_mode));
  if (c == "b") return signed_field(d, static_cast<intmax_t>(st.st_blocks));
  if (c == "B") return unsigned_field(d, 512);
  if (c == "C") {
    s.status = complain("failed to get security context of " + quote(s.path), ENODATA);
    return string_field(d, "?");
  }
  if (c == "d" || c == "r") return unsigned_field(d, c == "d" ? st.st_dev : st.st_rdev);
  if (c == "D" || c == "R") return unsigned_field(d, c == "D" ? st.st_dev : st.st_rdev, "jx");
  if (c == "Hd" || c == "Hr") return unsigned_field(d, major(c == "Hd" ? st.st_dev : st.st_rdev));
  if (c == "Ld" || c == "Lr") return unsigned_field(d, minor(c == "Ld" ? st.st_dev : st.st_rdev));
  if (c == "f") return unsigned_field(d, st.st_mode, "jx");
  if (c == "F") return string_field(d, file_type_words(st));
  if (c == "g") return unsigned_field(d, st.st_gid);
  if (c == "G") return string_field(d, group_name(st.st_gid));
  if (c == "h") return unsigned_field(d, st.st_nlink);
  if (c == "i") return unsigned_field(d, st.st_ino);
  if (c == "m") return string_field(d, mount_point(s));
  if (c == "n") return string_field(d, s.path);
  if (c == "N") {
    // Quoted; but with a width or flags, each name fills the field as it is, as in stat.
    const bool plain = d.width > 0 || d.precision >= 0 || !d.flags.empty();
    auto name = [&](const std::string& n) {
      return plain ? string_field(d, n) : shown(n, s.name_quoting);
    };
    std::string text = name(s.path);
    if (S_ISLNK(st.st_mode)) {
      if (DataReply target = s.helper.readlink(s.path); target.result >= 0) {
        text += " -> " + name(target.data);
      }
    }
    return text;
  }
  if (c == "o") return signed_field(d, static_cast<intmax_t>(st.st_blksize));
  if (c == "s") return signed_field(d, static_cast<intmax_t>(st.st_size));
  if (c == "t" || c == "T") {
    return unsigned_field(d, c == "t" ? major(st.st_rdev) : minor(st.st_rdev), "jx");
  }
  if (c == "u") return unsigned_field(d, st.st_uid);
  if (c == "U") return string_field(d, user_name(st.st_uid));
  if (c == "w") return string_field(d, "-");
  if (c == "W") return seconds_field(d, timespec{0, 0});
  if (c == "x") return string_field(d, format_time(st.st_atim));
  if (c == "X") return seconds_field(d, st.st_atim);
  if (c == "y") return string_field(d, format_time(st.st_mtim));
  if (c == "Y") return seconds_field(d, st.st_mtim);
  if (c == "z") return string_field(d, format_time(st.st_ctim));
  if (c == "Z") return seconds_field(d, st.st_ctim);
  return "?";
}

constexpr std::string_view kFlags = "-+ #0'";

// Reads the directive that starts after a '%' at `at`; false when the format ends inside it or
// it ends in a second '%' after flags (stat refuses both before anything is printed).
bool read_directive(std::string_view format, size_t& at, Directive& d) {
  while (at < format.size() && kFlags.find(format[at]) != std::string_view::npos)
    d.flags += format[at++];
  while (at < format.size() && format[at] >= '0' && format[at] <= '9')
    d.width = std::min(d.width * 10 + (format[at++] - '0'), 1000);
  if (at < format.size() && format[at] == '.') {
    ++at;
    d.precision = 0;
    d.bare_point = at == format.size() || format[at] < '0' || format[at] > '9';
    while (at < format.size() && format[at] >= '0' && format[at] <= '9')
      d.precision = std::min(d.precision * 10 + (format[at++] - '0'), 1000);
  }
  if (at == format.size()) return false;
  if (format[at] == '%') return false;
  d.conversion = format.substr(at++, 1);
  if ((d.conversion == "H" || d.conversion == "L") && at < format.size() &&
      (format[at] == 'd' || format[at] == 'r')) {
    d.conversion += format[at++];
  }
  return true;
}

// One of --printf's backslash escapes, at `at` just after the backslash: \n and the other C
// letters, \e, \", \\, \NNN in octal (up to three digits) and \xHH; anything else stands for
// itself, with a warning.
std::string escape_at(std::string_view format, size_t& at) {
  if (at == format.size()) {
    complain("stat: warning: backslash at end of format");
    return "\\";
  }
  const char c = format[at++];
  const char* letters = "abefnrtv\"\\";
  const char* values = "\a\b\033\f\n\r\t\v\"\\";
  if (const char* p = std::strchr(letters, c); p != nullptr && c != '\0') {
    return std::string(1, values[p - letters]);
  }
  auto hex = [&](size_t i) {
    return i < format.size() && std::isxdigit(static_cast<unsigned char>(format[i]));
  };
  if (c >= '0' && c <= '7') {
    int v = c - '0';
    for (int n = 1; n < 3 && at < format.size() && format[at] >= '0' && format[at] <= '7'; ++n)
      v = v * 8 + (format[at++] - '0');
    return std::string(1, static_cast<char>(v));
  }
  if (c == 'x' && hex(at)) {
    int v = 0;
    for (int n = 0; n < 2 && hex(at); ++n) {
      const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(format[at++])));
      v = v * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
    }
    return std::string(1, static_cast<char>(v));
  }
  complain(std::string("stat: warning: unrecognized escape '\\") + c + "'");
  return std::string(1, c);
}

// The format about `s`, written as it is read, so that a warning stands where stat gives it.
// False, after a diagnostic, at a directive that ends with the format or in a second '%': stat
// stops there.
bool print_format(Subject& s, std::string_view format, bool escapes) {
  auto put = [](const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  for (size_t at = 0; at < format.size();) {
    const char c = format[at++];
    if (c == '\\' && escapes) {
      put(escape_at(format, at));
    } else if (c != '%' || at == format.size()) {
      put(std::string(1, c));
    } else if (format[at] == '%') {
      put("%");
      ++at;
    } else {
      const size_t start = at - 1;
      Directive d;
      if (!read_directive(format, at, d)) {
        const size_t end = std::min(at + 1, format.size());
        complain(quote_text(format.substr(start, end - start)) + ": invalid directive");
        return false;
      }
      put(directive_text(s, d));
    }
  }
  return true;
}

void print_default(Subject& s, Quoting q) {
  const struct stat& st = s.st;
  std::string name = shown(s.path, q);
  if (S_ISLNK(st.st_mode)) {
    DataReply target = s.helper.readlink(s.path);
    if (target.result >= 0) name += " -> " + shown(target.data, q);
  }
  std::printf("  File: %s\n", name.c_str());
  std::printf("  Size: %-10lld\tBlocks: %-10lld IO Block: %-6ld %s\n",
              static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks),
              static_cast<long>(st.st_blksize), file_type_words(st));
  std::printf("Device: %u,%u\tInode: %-11llu Links: ", major(st.st_dev), minor(st.st_dev),
              static_cast<unsigned long long>(st.st_ino));
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    std::printf("%-5lu Device type: %u,%u\n", static_cast<unsigned long>(st.st_nlink),
                major(st.st_rdev), minor(st.st_rdev));
  } else {
    std::printf("%lu\n", static_cast<unsigned long>(st.st_nlink));
  }
  std::printf("Access: (%04o/%s)  Uid: (%5u/%8s)   Gid: (%5u/%8s)\n",
              static_cast<unsigned>(st.st_mode & 07777), symbolic_mode(st.st_mode).c_str(),
              static_cast<unsigned>(st.st_uid), user_name(st.st_uid).c_str(),
              static_cast<unsigned>(st.st_gid), group_name(st.st_gid).c_str());
  std::printf("Access: %s\n", format_time(st.st_atim).c_str());
  std::printf("Modify: %s\n", format_time(st.st_mtim).c_str());
  std::printf("Change: %s\n", format_time(st.st_ctim).c_str());
  std::printf(" Birth: -\n");
}

// stat's options, read once before any FILE is looked at.
struct StatOptions {
  bool dereference = false;  // -L
  bool standard = true;      // none of -c, --printf and -t: the long form
  std::string format;        // else this, for each FILE
  bool escapes = false;      // --printf: backslash escapes, and no newline after each FILE
  Quoting quoting;           // of the name in the long form
  Quoting name_quoting;      // of %N's
};

StatOptions read_options(const Args& args) {
  StatOptions o;
  o.dereference = args.has('L');
  o.quoting = output_quoting(args);
  // The last of -c and --printf counts; either takes the place of -t.
  bool custom = false;
  for (const auto& [key, value] : args.options) {
    if (key == 'c' || key == kPrintf) {
      o.format = value;
      o.escapes = key == kPrintf;
      custom = true;
    }
  }
  if (!custom && args.has('t')) o.format = "%n %s %b %f %u %g %D %i %h %t %T %X %Y %Z %W %o";
  o.standard = !custom && !args.has('t');
  o.name_quoting = o.format.find("%N") != std::string::npos
                       ? environment_quoting("stat", Quoting::shell_always)
                       : Quoting::shell_always;
  return o;
}

int run_stat(Session& s, const Command& c, const Args& args) {
  // A file system's status is no file's: the helper has no query that answers it.
  if (args.has('f')) {
    return complain(
        "stat: cannot honour -f: the helper has no file-system query, so nothing was shown");
  }
  if (args.operands.empty()) return usage_error(c, "missing operand");
  const StatOptions o = read_options(args);
  int status = 0;
  for (const auto& path : args.operands) {
    StatReply r = o.dereference ? s.helper->stat(path) : s.helper->lstat(path);
    if (r.result != 0) {
      status = complain("cannot stat " + quote(path), r.error);
      continue;
    }
    Subject subject{*s.helper, path, r.st, 0, o.name_quoting};
    if (o.standard) {
      print_default(subject, o.quoting);
    } else {
      if (!print_format(subject, o.format, o.escapes)) return 1;
      if (!o.escapes) std::fputc('\n', stdout);
    }
    status = std::max(status, subject.status);
  }
  return status;
}

constexpr OptionSpec kStatOptions[] = {
    {'L', "dereference", nullptr, "follow a symbolic link and show what it points to"},
    {'f', "file-system", nullptr, "refused: the helper has no file-system query"},
    {'c', "format", "FORMAT", "use FORMAT instead of the default, with a newline after each file"},
    {kPrintf, "printf", "FORMAT",
     "as --format, but interpret backslash escapes and add no newline"},
    {'t', "terse", nullptr, "print the information in terse form"},
    kLiteralOption,
    kQuotingOption,
};

constexpr char kStatDetails[] =
    "FORMAT's directives, as stat's: %a %A (mode in octal and as ls shows it), %b %B (blocks\n"
    "and their size), %C (no security context is known), %d %D %Hd %Ld (device), %f (raw mode\n"
    "in hex), %F (file type), %g %G %u %U (group and owner), %h (links), %i (inode), %m (mount\n"
    "point), %n %N (name, quoted with a link's target), %o (I/O block), %r %R %Hr %Lr %t %T\n"
    "(device type), %s (size), %w %W (birth: unknown, '-' and 0), %x %X %y %Y %z %Z (access,\n"
    "modification and change time, readable and in seconds), %% (a '%').\n"
    "The status record holds no birth time: the Birth line reads \"Birth: -\".\n";

}  // namespace

const Command stat_command = {
    .name = "stat",
    .usage = "[OPTION]... FILE...",
    .summary = "Display the status of each FILE (a link itself unless -L).",
    .options = kStatOptions,
    .details = kStatDetails,
    .run = run_stat,
    .namesake_options = "dereference file-system format printf terse cached help version"};

}  // namespace zfa::cli
