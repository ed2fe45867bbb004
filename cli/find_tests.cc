// SPDX-License-Identifier: MIT
// find's tests, with findutils' arguments and messages. A test that reads the status record
// says so (TestContext::reads_status), so that the walk queries what it needs and no more.
#include "find_tests.h"

#include <errno.h>
#include <fnmatch.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diagnostics.h"
#include "identity.h"
#include "modes.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {

char type_letter(mode_t m) {
  return S_ISREG(m)    ? 'f'
         : S_ISDIR(m)  ? 'd'
         : S_ISLNK(m)  ? 'l'
         : S_ISFIFO(m) ? 'p'
         : S_ISSOCK(m) ? 's'
         : S_ISCHR(m)  ? 'c'
         : S_ISBLK(m)  ? 'b'
                       : 'U';
}

std::string last_name(const std::string& path) {
  const size_t end = without_final_slashes(path).size();
  if (end == 1 && path[0] == '/') return "/";
  const size_t slash = path.rfind('/', end - 1);
  const size_t from = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(from, end - from) + (end < path.size() ? "/" : "");
}

namespace {

using Words = std::function<std::string()>;
using NextWord = std::function<std::optional<std::string>()>;

BadExpression invalid_argument(const std::string& name, const std::string& text) {
  return BadExpression{"invalid argument `" + text + "' to `" + name + "'"};
}

// +N, -N or N as -links, -inum, -uid and -gid read them: more than, less than, exactly.
struct Count {
  int sign = 0;
  uint64_t n = 0;
  bool holds(uint64_t v) const { return sign > 0 ? v > n : sign < 0 ? v < n : v == n; }
};

Count count_argument(const std::string& name, const std::string& text) {
  Count c;
  std::string_view n = text;
  if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
    c.sign = n[0] == '+' ? 1 : -1;
    n.remove_prefix(1);
  }
  if (n.empty()) throw invalid_argument(name, text);
  for (char d : n) {
    if (!std::isdigit(static_cast<unsigned char>(d)) || c.n > (UINT64_MAX - 9) / 10) {
      throw invalid_argument(name, text);
    }
    c.n = c.n * 10 + static_cast<uint64_t>(d - '0');
  }
  return c;
}

// -size N[cwbkMG], rounded up to its unit as find rounds it; +N more, -N less.
Test size_test(const std::string& text) {
  std::string_view n = text;
  uint64_t unit = 512;
  if (!n.empty() && !std::isdigit(static_cast<unsigned char>(n.back()))) {
    const char* units = "cwbkMG";
    const char* u = std::strchr(units, n.back());
    if (u == nullptr || *u == '\0') {
      throw BadExpression{"invalid -size type `" + std::string(1, n.back()) + "'"};
    }
    const uint64_t sizes[] = {1, 2, 512, 1024, 1 << 20, 1 << 30};
    unit = sizes[u - units];
    n.remove_suffix(1);
  }
  const Count count = count_argument("-size", std::string(n));
  return [=](Visit& v) {
    if (!v.entry.status.ok()) return false;
    const uint64_t bytes = static_cast<uint64_t>(v.entry.status.st.st_size);
    return count.holds(bytes / unit + (bytes % unit != 0 ? 1 : 0));
  };
}

Test type_test(const std::string& text) {
  std::string letters;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (std::strchr("fdlpscb", text[i]) == nullptr || (i + 1 < text.size() && text[i + 1] != ',')) {
      throw BadExpression{"Unknown argument to -type: " + text.substr(i, 1)};
    }
    letters += text[i];
  }
  if (letters.empty()) throw BadExpression{"Arguments to -type should contain only one letter"};
  return [=](Visit& v) {
    return v.entry.status.ok() &&
           letters.find(type_letter(v.entry.status.st.st_mode)) != std::string::npos;
  };
}

const timespec& time_of(const struct stat& st, char which) {
  return which == 'a' ? st.st_atim : which == 'c' ? st.st_ctim : st.st_mtim;
}

bool later(const timespec& t, const timespec& than) {
  return t.tv_sec > than.tv_sec || (t.tv_sec == than.tv_sec && t.tv_nsec > than.tv_nsec);
}

// The start of tomorrow in local time: -daystart's origin.
timespec end_of_today(const timespec& now) {
  const time_t tomorrow = now.tv_sec + 86400;
  tm local{};
  if (localtime_r(&tomorrow, &local) == nullptr) return {tomorrow - tomorrow % 86400, 0};
  return {tomorrow - (local.tm_sec + local.tm_min * 60 + local.tm_hour * 3600), 0};
}

// -mtime N and its kin, as findutils counts: a day test's N runs from N to N+1 whole days
// before the origin, +N beyond that and -N within N days and one second; a minute test's N is
// the minute that ends N minutes before it. N may have a fraction.
Test age_test(const TestContext& c, const std::string& name, const std::string& text) {
  const char which = name[1];
  const bool days = name.ends_with("time");
  const double unit = days ? 86400 : 60;
  std::string n = text;
  int sign = 0;
  if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
    sign = n[0] == '+' ? 1 : -1;
    n.erase(0, 1);
  }
  char* end = nullptr;
  errno = 0;
  const double offset = std::strtod(n.c_str(), &end);
  if (n.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(offset * unit * 2)) {
    throw invalid_argument(name, text);
  }
  double seconds = 0;
  const double fraction = std::modf((days ? offset + 1 : offset) * unit, &seconds);
  const timespec origin = c.daystart ? end_of_today(c.now) : c.now;
  timespec ref{origin.tv_sec - static_cast<time_t>(seconds),
               origin.tv_nsec - static_cast<long>(fraction * 1e9)};
  if (ref.tv_nsec < 0) {
    ref.tv_nsec += 1000000000;
    ref.tv_sec -= 1;
  }
  if (days && sign < 0) ref.tv_sec += 86400 - 1;
  return [=](Visit& v) {
    if (!v.entry.status.ok()) return false;
    const timespec& t = time_of(v.entry.status.st, which);
    const double delta = static_cast<double>(t.tv_sec - ref.tv_sec) +
                         static_cast<double>(t.tv_nsec - ref.tv_nsec) / 1e9;
    return sign > 0 ? delta < 0 : sign < 0 ? delta > 0 : delta > 0 && delta <= unit;
  };
}

// -newermt's DATE: "YYYY-MM-DD", with " HH:MM" or " HH:MM:SS" (or a "T" for the space) in local
// time, or "@SECONDS[.FRACTION]". What else findutils reads (words, zones) is refused.
std::optional<timespec> date_argument(const std::string& text) {
  if (text.starts_with('@')) {
    char* end = nullptr;
    errno = 0;
    const char* digits = text.c_str() + (text[1] == '-' ? 2 : 1);
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
    const long long s = std::strtoll(text.c_str() + 1, &end, 10);
    if (errno == ERANGE) return std::nullopt;
    long ns = 0;
    if (*end == '.') {
      int digits = 0;
      for (++end; std::isdigit(static_cast<unsigned char>(*end)); ++end, ++digits)
        if (digits < 9) ns = ns * 10 + (*end - '0');
      for (; digits < 9; ++digits)
        ns *= 10;
    }
    if (*end != '\0') return std::nullopt;
    return timespec{static_cast<time_t>(s), ns};
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  const char* p = text.c_str();
  if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
  if (p[used] == ' ' || p[used] == 'T') {
    int more = 0;
    const char* clock = p + used + 1;
    if (std::sscanf(clock, "%2d:%2d%n", &h, &mi, &more) != 2 || more != 5) return std::nullopt;
    used += 1 + more;
    if (p[used] == ':') {
      if (std::sscanf(p + used + 1, "%2d%n", &sec, &more) != 1 || more != 2) return std::nullopt;
      used += 3;
    }
  }
  if (p[used] != '\0') return std::nullopt;
  tm wanted{};
  wanted.tm_year = y - 1900;
  wanted.tm_mon = mo - 1;
  wanted.tm_mday = d;
  wanted.tm_hour = h;
  wanted.tm_min = mi;
  wanted.tm_sec = sec;
  wanted.tm_isdst = -1;
  tm made = wanted;
  const time_t when = mktime(&made);
  // A date that mktime had to move (February 30, an hour skipped by summer time) is none.
  if (when == -1 || made.tm_year != wanted.tm_year || made.tm_mon != wanted.tm_mon ||
      made.tm_mday != d || made.tm_hour != h || made.tm_min != mi || made.tm_sec != sec)
    return std::nullopt;
  return timespec{when, 0};
}

// The reference FILE of -newer and -samefile, followed under -H and -L as find follows it.
struct stat reference(const TestContext& c, const std::string& file) {
  StatReply ref = c.follow ? c.s.helper->stat(file) : c.s.helper->lstat(file);
  if (!ref.ok()) throw BadExpression{quote_text(file) + ": " + std::strerror(ref.error)};
  return ref.st;
}

// -newer, -anewer, -cnewer and -newerXY: the entry's time X after FILE's time Y (or DATE).
std::optional<Test> newer_test(const TestContext& c, const std::string& name, const Words& word,
                               const NextWord& next) {
  char x = 'm', y = 'm';
  if (name == "-anewer" || name == "-cnewer") {
    x = name[1];
  } else if (name != "-newer") {
    if (!name.starts_with("-newer")) return std::nullopt;
    if (name.size() != 8 || std::strchr("aBcm", name[6]) == nullptr ||
        std::strchr("aBcmt", name[7]) == nullptr) {
      throw BadExpression{"invalid predicate `" + name + "'"};
    }
    x = name[6];
    y = name[7];
    if (x == 'B' || y == 'B') {
      throw BadExpression{"This system does not provide a way to find the birth time of a file."};
    }
  }
  std::optional<std::string> given = name.size() == 8 ? next() : word();
  if (!given) throw BadExpression{"The " + quote_text(name) + " test needs an argument"};
  const std::string what = *given;
  timespec when{};
  if (y == 't') {
    const std::optional<timespec> date = date_argument(what);
    if (!date) {
      throw BadExpression{"I cannot figure out how to interpret " + quote_text(what) +
                          " as a date or time"};
    }
    when = *date;
  } else {
    when = time_of(reference(c, what), y);
  }
  return [x, when](Visit& v) {
    return v.entry.status.ok() && later(time_of(v.entry.status.st, x), when);
  };
}

// -user and -group: a name, else a number; find's messages for neither.
uint32_t owner_argument(const std::string& name, const std::string& text) {
  const bool user = name == "-user";
  if (text.empty()) throw BadExpression{"The argument to " + name + " should not be empty"};
  if (user) {
    if (const passwd* pw = getpwnam(text.c_str())) return pw->pw_uid;
  } else if (const group* gr = getgrnam(text.c_str())) {
    return gr->gr_gid;
  }
  if (std::all_of(text.begin(), text.end(), [](char d) { return d >= '0' && d <= '9'; })) {
    const Count id = count_argument(name, text);
    if (text.size() > 10 || id.n >= UINT32_MAX) {
      throw BadExpression{text + ": " + std::strerror(ERANGE)};
    }
    return static_cast<uint32_t>(id.n);
  }
  throw BadExpression{quote_text(text) + (user ? " is not the name of a known user"
                                               : " is not the name of an existing group")};
}

// -perm MODE (exactly these bits), -MODE (all of them) or /MODE (any of them); MODE octal or
// symbolic, applied to no bits as find applies it.
Test perm_test(const std::string& text) {
  const char kind = !text.empty() && (text[0] == '-' || text[0] == '/') ? text[0] : '\0';
  const std::string_view given = std::string_view(text).substr(kind != '\0' ? 1 : 0);
  uint16_t mode = 0;
  if (given.empty() || !apply_mode(given, 0, false, 0, mode)) {
    throw BadExpression{"invalid mode " + quote_text(text)};
  }
  const mode_t bits = mode & 07777;
  if (kind == '/' && bits == 0) {
    complain("find: warning: you have specified a mode pattern " + text +
             " (which is equivalent to /000). The meaning of -perm /000 has now been changed to "
             "be consistent with -perm -000; that is, while it used to match no files, it now "
             "matches all files.");
  }
  return [kind, bits](Visit& v) {
    if (!v.entry.status.ok()) return false;
    const mode_t m = v.entry.status.st.st_mode & 07777;
    return kind == '-'   ? (m & bits) == bits
           : kind == '/' ? bits == 0 || (m & bits) != 0
                         : m == bits;
  };
}

// The identity in force and its groups: the account's for a switched identity, as the helper
// takes them, else this process's own, which the helper inherited.
struct Caller {
  uid_t uid = 0;
  std::vector<gid_t> groups;
};

Caller caller_in_force(const Session& s) {
  const Identity id = identity_in_force(s);
  Caller c{id.uid, std::vector<gid_t>(NGROUPS_MAX + 1)};
  int n = static_cast<int>(c.groups.size());
  if (id.uid != ::getuid()) {
    const passwd* pw = getpwuid(id.uid);
    if (pw == nullptr || getgrouplist(pw->pw_name, id.gid, c.groups.data(), &n) < 0) n = 0;
  } else {
    n = getgroups(n, c.groups.data());
  }
  c.groups.resize(static_cast<size_t>(std::max(n, 0)));
  c.groups.push_back(id.gid);
  return c;
}

// Whether the platform lets `c` read (4), write (2) or execute (1) a file of status `st`, from
// its mode bits as the platform reads them: the super-user passes all but an execute of a
// file that no one may execute.
bool allowed(const Caller& c, const struct stat& st, unsigned what) {
  if (c.uid == 0) return what != 1 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
  unsigned bits = st.st_mode & 7;
  if (st.st_uid == c.uid) {
    bits = (st.st_mode >> 6) & 7;
  } else if (std::find(c.groups.begin(), c.groups.end(), st.st_gid) != c.groups.end()) {
    bits = (st.st_mode >> 3) & 7;
  }
  return (bits & what) != 0;
}

// -readable, -writable and -executable, from the status record: a link is answered for what it
// leads to, as the platform answers for it (one status query for each link, none else).
Test access_test(const TestContext& c, unsigned what) {
  auto caller = std::make_shared<const Caller>(caller_in_force(c.s));
  return [caller, what](Visit& v) {
    if (!v.entry.status.ok()) return false;
    if (!S_ISLNK(v.entry.status.st.st_mode)) return allowed(*caller, v.entry.status.st, what);
    const StatReply target = v.helper.stat(v.entry.path);
    return target.ok() && allowed(*caller, target.st, what);
  };
}

// A compiled -regex: findutils' default type, emacs, which glibc's GNU interface reads as
// findutils does; elsewhere POSIX extended expressions with emacs' \( \) \| read as groups.
class Regex {
 public:
  Regex(const std::string& pattern, bool fold) {
#ifdef __GLIBC__
    const reg_syntax_t saved = re_syntax_options;
    re_syntax_options = RE_SYNTAX_EMACS | (fold ? RE_ICASE : 0);
    const char* error = re_compile_pattern(pattern.data(), pattern.size(), &re_);
    re_syntax_options = saved;
    if (error != nullptr) fail(pattern, error);
#else
    const int rc = regcomp(&re_, ("^(" + extended(pattern) + ")$").c_str(),
                           REG_EXTENDED | REG_NOSUB | (fold ? REG_ICASE : 0));
    if (rc != 0) {
      char text[256];
      regerror(rc, &re_, text, sizeof text);
      fail(pattern, text);
    }
#endif
  }
  ~Regex() {
    regfree(&re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches the whole of `text`.
  bool whole(const std::string& text) const {
#ifdef __GLIBC__
    return re_match(&re_, text.data(), static_cast<regoff_t>(text.size()), 0, nullptr) ==
           static_cast<regoff_t>(text.size());
#else
    return regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
#endif
  }

 private:
  [[noreturn]] static void fail(const std::string& pattern, const char* why) {
    throw BadExpression{"failed to compile regular expression " + quote(pattern) + ": " + why};
  }
#ifndef __GLIBC__
  static std::string extended(const std::string& p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '\\' && i + 1 < p.size() && std::strchr("()|", p[i + 1]) != nullptr) {
        out += p[++i];
      } else if (std::strchr("()|{}", p[i]) != nullptr) {
        out += std::string("\\") + p[i];
      } else {
        out += p[i];
      }
    }
    return out;
  }
#endif
  mutable re_pattern_buffer re_{};
};

std::optional<Test> name_test(const std::string& name, const Words& word) {
  if (name == "-name" || name == "-iname") {
    const std::string pattern = word();
    const int flags = name == "-iname" ? FNM_CASEFOLD : 0;
    return [pattern, flags](Visit& v) {
      const std::string base = without_final_slashes(last_name(v.entry.path));
      return fnmatch(pattern.c_str(), base.c_str(), flags) == 0;
    };
  }
  if (name == "-path" || name == "-wholename" || name == "-ipath" || name == "-iwholename") {
    const std::string pattern = word();
    const int flags = name[1] == 'i' ? FNM_CASEFOLD : 0;
    return [pattern, flags](Visit& v) {
      return fnmatch(pattern.c_str(), v.entry.path.c_str(), flags) == 0;
    };
  }
  if (name == "-regex" || name == "-iregex") {
    auto re = std::make_shared<const Regex>(word(), name == "-iregex");
    return [re](Visit& v) { return re->whole(v.entry.path); };
  }
  return std::nullopt;
}

Test empty_test() {
  return [](Visit& v) {
    const struct stat& st = v.entry.status.st;
    if (!v.entry.status.ok()) return false;
    if (S_ISREG(st.st_mode)) return st.st_size == 0;
    if (!S_ISDIR(st.st_mode)) return false;
    ListReply list = v.helper.list_directory(v.entry.path);
    if (!list.ok()) {  // named as find names it, before the walk names it again
      complain(quote_text(v.entry.path), list.error);
      v.failed = true;
      return false;
    }
    for (const auto& n : list.names)
      if (n != "." && n != "..") return false;
    return true;
  };
}

// The tests that need an entry's status record.
std::optional<Test> status_test(TestContext& c, const std::string& name, const Words& word,
                                const NextWord& next) {
  if (name == "-type") return type_test(word());
  if (name == "-size") return size_test(word());
  if (name == "-empty") return empty_test();
  if (name == "-perm") return perm_test(word());
  if (std::strchr("amc", name.size() > 1 ? name[1] : 'x') != nullptr &&
      ((name.size() == 6 && name.ends_with("time")) ||
       (name.size() == 5 && name.ends_with("min")))) {
    return age_test(c, name, word());
  }
  if (name == "-links" || name == "-inum" || name == "-uid" || name == "-gid") {
    const Count n = count_argument(name, word());
    const char field = name[1];
    return [n, field](Visit& v) {
      const struct stat& st = v.entry.status.st;
      return v.entry.status.ok() && n.holds(field == 'l'   ? st.st_nlink
                                            : field == 'i' ? st.st_ino
                                            : field == 'u' ? st.st_uid
                                                           : st.st_gid);
    };
  }
  if (name == "-user" || name == "-group") {
    const uint32_t id = owner_argument(name, word());
    const bool user = name == "-user";
    return [id, user](Visit& v) {
      const struct stat& st = v.entry.status.st;
      return v.entry.status.ok() && (user ? st.st_uid : st.st_gid) == id;
    };
  }
  if (name == "-nouser" || name == "-nogroup") {
    const bool user = name == "-nouser";
    return [user](Visit& v) {
      const struct stat& st = v.entry.status.st;
      return v.entry.status.ok() &&
             !(user ? user_name_of(st.st_uid) : group_name_of(st.st_gid)).has_value();
    };
  }
  if (name == "-samefile") {
    const struct stat ref = reference(c, word());
    return [ref](Visit& v) {
      const struct stat& st = v.entry.status.st;
      return v.entry.status.ok() && st.st_dev == ref.st_dev && st.st_ino == ref.st_ino;
    };
  }
  if (name == "-readable") return access_test(c, 4);
  if (name == "-writable") return access_test(c, 2);
  if (name == "-executable") return access_test(c, 1);
  return newer_test(c, name, word, next);
}

}  // namespace

std::optional<Test> parse_test(TestContext& c, const std::string& name, const NextWord& next) {
  const Words word = [&] {
    std::optional<std::string> w = next();
    if (!w) throw BadExpression{"missing argument to `" + name + "'"};
    return *w;
  };
  if (std::optional<Test> t = name_test(name, word)) return t;
  if (name == "-true" || name == "-false") {
    const bool value = name == "-true";
    return [value](Visit&) { return value; };
  }
  if (name == "-daystart" || name == "-xdev" || name == "-mount") {
    (name == "-daystart" ? c.daystart : c.xdev) = true;
    return [](Visit&) { return true; };
  }
  std::optional<Test> t = status_test(c, name, word, next);
  if (t) c.reads_status = true;
  return t;
}

bool takes_a_word(const std::string& name) {
  static constexpr std::string_view kWords[] = {
      "-name",  "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex",
      "-type",  "-size",  "-perm", "-links", "-inum",      "-uid",        "-gid",   "-user",
      "-group", "-mtime", "-mmin", "-atime", "-amin",      "-ctime",      "-cmin"};
  return takes_a_file(name) || name.starts_with("-newer") ||
         std::find(std::begin(kWords), std::end(kWords), name) != std::end(kWords);
}

bool takes_a_file(const std::string& name) {
  if (name.starts_with("-newer") && name.size() == 8) return name[7] != 't';
  return name == "-newer" || name == "-anewer" || name == "-cnewer" || name == "-samefile";
}

}  // namespace zfa::cli
