// SPDX-License-Identifier: MIT
// zfa find: a subset of find over the library's walk. The walk lists and queries each directory
// through the folder it holds and follows no link unless -L or -H asks; find only reads, so it
// changes nothing a walk could be tricked into.
#include <errno.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "find_tests.h"
#include "identity.h"
#include "modes.h"
#include "names.h"
#include "quote.h"
#include "stream.h"
#include "walk_helpers.h"

namespace zfa::cli {
namespace {

// The parsed expression: one test made of the others, whether it has an action (else -print
// is implied), and the global options.
struct Expression {
  Test test;
  bool acts = false;
  bool prunes = false;  // -prune is in it: which directories it enters is known only by testing
  // A test or directive reads entries' status records (-type, -size, -printf %s, ...): without
  // one, and without -noleaf, the walk queries only what tells the directories apart.
  bool reads_status = false;
  bool noleaf = false;
  bool xdev = false;  // -xdev: no directory on another file system than its start is entered
  size_t min_depth = 0;
  size_t max_depth = SIZE_MAX;
};

// %h: what stands before the last slash; "." without one. A name with trailing slashes ("s p/")
// stands for the directory itself: what comes before its last name ("." without one). find
// keeps to the last slash for a name of one letter ("a//" gives "a/"), and so does this.
std::string leading_dirs(const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return ".";
  const size_t end = without_final_slashes(path).size();
  if (last + 1 < path.size() || end == 1) return path.substr(0, last);
  const size_t slash = path.rfind('/', end - 1);
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "Sat Dec 19 00:43:44.1147403510 2026" and "1797641024.1147403510", as find prints times.
std::string ctime_with_fraction(const timespec& t) {
  tm local{};
  localtime_r(&t.tv_sec, &local);
  char head[64], year[16];
  std::strftime(head, sizeof head, "%a %b %e %H:%M:%S", &local);
  std::strftime(year, sizeof year, "%Y", &local);
  char out[128];
  std::snprintf(out, sizeof out, "%s.%09ld0 %s", head, static_cast<long>(t.tv_nsec), year);
  return out;
}

std::string epoch_with_fraction(const timespec& t) {
  char out[64];
  std::snprintf(out, sizeof out, "%lld.%09ld0", static_cast<long long>(t.tv_sec),
                static_cast<long>(t.tv_nsec));
  return out;
}

// One -printf directive for the entry; false for one find does not know.
bool directive(const Visit& v, std::string_view code, std::string& out) {
  const struct stat& st = v.entry.status.st;
  const std::string& p = v.entry.path;
  if (code == "p") {
    out = p;
  } else if (code == "P") {
    out = p.size() > v.start.size() ? p.substr(v.start.size() + (v.start.ends_with('/') ? 0 : 1))
                                    : "";
  } else if (code == "f") {
    out = last_name(p);
  } else if (code == "h") {
    out = leading_dirs(p);
  } else if (code == "s") {
    out = std::to_string(st.st_size);
  } else if (code == "m") {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
    out = text;
  } else if (code == "M") {
    out = symbolic_mode(st.st_mode);
  } else if (code == "u" || code == "U") {
    const std::optional<std::string>* name = code == "u" ? &user_name_of(st.st_uid) : nullptr;
    out = name != nullptr && *name ? **name : std::to_string(st.st_uid);
  } else if (code == "g" || code == "G") {
    const std::optional<std::string>* name = code == "g" ? &group_name_of(st.st_gid) : nullptr;
    out = name != nullptr && *name ? **name : std::to_string(st.st_gid);
  } else if (code == "y") {
    out = std::string(1, type_letter(st.st_mode));
  } else if (code == "t") {
    out = ctime_with_fraction(st.st_mtim);
  } else if (code == "T@") {
    out = epoch_with_fraction(st.st_mtim);
  } else if (code == "n") {
    out = std::to_string(st.st_nlink);
  } else if (code == "i") {
    out = std::to_string(st.st_ino);
  } else {
    return false;
  }
  return true;
}

// A backslash escape of -printf at `i` (the backslash); advances past it.
void escape(std::string_view format, size_t& i, std::string& out) {
  const char c = i + 1 < format.size() ? format[i + 1] : '\\';
  const char* from = "abfnrtv\\";
  const char* to = "\a\b\f\n\r\t\v\\";
  if (const char* at = std::strchr(from, c); at != nullptr && c != '\0') {
    out += to[at - from];
    i += 2;
    return;
  }
  if (c >= '0' && c <= '7') {
    unsigned v = 0;
    size_t j = i + 1;
    for (; j < format.size() && j < i + 4 && format[j] >= '0' && format[j] <= '7'; ++j)
      v = v * 8 + static_cast<unsigned>(format[j] - '0');
    out += static_cast<char>(v);
    i = j;
    return;
  }
  out += '\\';
  ++i;
}

// Whether a -printf FORMAT has a directive that needs the status record: all but %p %P %f %h
// and %%.
bool reads_status_record(std::string_view format) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && (std::strchr("-+ #0", format[j]) != nullptr ||
                                 std::isdigit(static_cast<unsigned char>(format[j]))))
      ++j;
    if (j < format.size() && std::strchr("pPfh%", format[j]) == nullptr) return true;
    i = j;
  }
  return false;
}

// -printf FORMAT for one entry. Directives take flags ("-" to the left) and a width.
// Nothing where a directive needs the entry's status record and there is none (a followed link
// whose target could not be reached): find then neither prints the line nor goes on.
std::optional<std::string> printed(const Visit& v, std::string_view format) {
  std::string out;
  for (size_t i = 0; i < format.size();) {
    if (format[i] == '\\') {
      escape(format, i, out);
      continue;
    }
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i++];
      continue;
    }
    size_t j = i + 1;
    const bool left = j < format.size() && format[j] == '-';
    while (j < format.size() && std::strchr("-+ #0", format[j]) != nullptr)
      ++j;
    size_t width = 0;
    for (; j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])); ++j)
      width = std::min<size_t>(width * 10 + static_cast<size_t>(format[j] - '0'), 4096);
    if (j >= format.size()) break;
    if (format[j] == '%') {
      out += '%';
      i = j + 1;
      continue;
    }
    if (!v.entry.status.ok() && std::strchr("pPfh", format[j]) == nullptr) return std::nullopt;
    const size_t length = format[j] == 'T' && j + 1 < format.size() ? 2 : 1;
    std::string value;
    if (!directive(v, format.substr(j, length), value)) {
      value = std::string(format.substr(i, j + length - i));
      width = 0;
    }
    if (value.size() < width) {
      value = left ? value + std::string(width - value.size(), ' ')
                   : std::string(width - value.size(), ' ') + value;
    }
    out += value;
    i = j + length;
  }
  return out;
}

// find's warning for each directive of FORMAT that it does not know (printed as it stands).
void warn_of_unknown_directives(std::string_view format) {
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] == '\\') {
      ++i;
      continue;
    }
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+ #0123456789", format[j]) != nullptr)
      ++j;
    if (j >= format.size()) break;
    const std::string_view d = format.substr(j, format[j] == 'T' ? 2 : 1);
    if (d != "%" && std::string_view("pPfhsmMugUGytni").find(d) == std::string_view::npos &&
        d != "T@") {
      complain("find: warning: unrecognized format directive `%" + std::string(d) + "'");
    }
    i = j + d.size() - 1;
  }
}

size_t depth_argument(const std::string& option, const std::string& text) {
  size_t n = 0;
  if (text.empty()) n = SIZE_MAX;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || n > 1000000) {
      n = SIZE_MAX;
      break;
    }
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n == SIZE_MAX) {
    throw BadExpression{"Expected a positive decimal integer argument to " + option + ", but got " +
                        quote_text(text)};
  }
  return n;
}

// The expression's words, parsed with find's precedence: ! above -a (or nothing) above -o above
// ",".
class Parser {
 public:
  Parser(const std::vector<std::string>& words, size_t at, TestContext& tests, Expression& e)
      : words_(words), at_(at), tests_(tests), chosen(e) {}

  Test parse() {
    if (at_ == words_.size()) return [](Visit&) { return true; };
    Test t = list();
    if (at_ < words_.size()) {
      throw BadExpression{words_[at_] == ")"
                              ? "you have too many ')'"
                              : "paths must precede expression: `" + words_[at_] + "'"};
    }
    return t;
  }

 private:
  bool next_is(const char* word) const { return at_ < words_.size() && words_[at_] == word; }

  // A , B: both evaluated, the value B's.
  Test list() {
    Test left = alternatives();
    while (next_is(",")) {
      ++at_;
      Test right = alternatives();
      left = [left, right](Visit& v) { return left(v), right(v); };
    }
    return left;
  }

  Test alternatives() {
    Test left = sequence();
    while (next_is("-o") || next_is("-or")) {
      ++at_;
      Test right = sequence();
      left = [left, right](Visit& v) { return left(v) || right(v); };
    }
    return left;
  }

  Test sequence() {
    Test left = negation();
    while (at_ < words_.size() && !next_is("-o") && !next_is("-or") && !next_is(")") &&
           !next_is(",")) {
      if (next_is("-a") || next_is("-and")) ++at_;
      Test right = negation();
      left = [left, right](Visit& v) { return left(v) && right(v); };
    }
    return left;
  }

  Test negation() {
    if (next_is("!") || next_is("-not")) {
      ++at_;
      Test inner = negation();
      return [inner](Visit& v) { return !inner(v); };
    }
    if (next_is("(")) {
      ++at_;
      Test inner = list();
      if (!next_is(")")) {
        throw BadExpression{
            "invalid expression; I was expecting to find a ')' somewhere but did not see one."};
      }
      ++at_;
      return inner;
    }
    return primary();
  }

  std::string argument(const std::string& name) {
    if (at_ == words_.size()) throw BadExpression{"missing argument to `" + name + "'"};
    return words_[at_++];
  }

  static bool is_binary(const std::string& word) {
    return word == "-o" || word == "-or" || word == "-a" || word == "-and" || word == ",";
  }
  static bool is_operator(const std::string& word) {
    return word == "!" || word == "-not" || is_binary(word);
  }

  // Where a test or an action is due but none stands, in find's words.
  void expect_primary() const {
    const std::string before = at_ > 0 ? words_[at_ - 1] : "";
    if (at_ == words_.size()) {
      if (before == "(") {
        throw BadExpression{
            "invalid expression; expected to find a ')' but didn't see one. Perhaps you need an "
            "extra predicate after '('"};
      }
      if (is_operator(before)) throw BadExpression{"expected an expression after '" + before + "'"};
      throw BadExpression{"invalid expression"};
    }
    const std::string& word = words_[at_];
    if (word == ")" && before == "(") {
      throw BadExpression{"invalid expression; empty parentheses are not allowed."};
    }
    if (word == ")" && is_operator(before)) {
      throw BadExpression{"expected an expression between '" + before + "' and ')'"};
    }
    if (is_binary(word)) {
      throw BadExpression{"invalid expression; you have used a binary operator '" + word +
                          "' with nothing before it."};
    }
  }

  Test primary() {
    expect_primary();
    const std::string name = words_[at_++];
    if (std::optional<Test> t = parse_test(tests_, name, [this]() -> std::optional<std::string> {
          if (at_ == words_.size()) return std::nullopt;
          return words_[at_++];
        })) {
      return *t;
    }
    if (name == "-noleaf") {
      chosen.noleaf = true;
      return [](Visit&) { return true; };
    }
    if (name == "-maxdepth" || name == "-mindepth") {
      const size_t n = depth_argument(name, argument(name));
      (name == "-maxdepth" ? chosen.max_depth : chosen.min_depth) = n;
      return [](Visit&) { return true; };
    }
    if (name == "-prune") {
      chosen.prunes = true;
      return [](Visit& v) {
        v.prune = true;
        return true;
      };
    }
    if (name == "-quit") {
      chosen.acts = true;
      return [](Visit& v) {
        v.quit = true;
        return true;
      };
    }
    if (name == "-print" || name == "-print0") {
      chosen.acts = true;
      const char end = name == "-print" ? '\n' : '\0';
      return [end](Visit& v) {
        std::fputs(v.entry.path.c_str(), stdout);
        std::fputc(end, stdout);
        return true;
      };
    }
    if (name == "-printf") {
      chosen.acts = true;
      const std::string format = argument(name);
      warn_of_unknown_directives(format);
      if (reads_status_record(format)) tests_.reads_status = true;
      return [format](Visit& v) {
        const std::optional<std::string> out = printed(v, format);
        if (out) std::fwrite(out->data(), 1, out->size(), stdout);
        return out.has_value();
      };
    }
    if (name.starts_with('-')) throw BadExpression{"unknown predicate `" + name + "'"};
    throw BadExpression{"paths must precede expression: `" + name + "'"};
  }

  const std::vector<std::string>& words_;
  size_t at_;
  TestContext& tests_;
  Expression& chosen;
};

// One starting point walked; its exit status. `quit` is set where -quit ended the walk.
int find_under(Session& s, const std::string& start, const Expression& e,
               WalkOptions::Follow follow, ProgressReport& progress, bool& quit) {
  int status = 0;
  WalkOptions options;
  options.follow = follow;
  // Directories are read ahead by several helpers where the visits below say in advance which
  // ones they enter: all but those at -maxdepth (the expression's tests have effects, -print, so
  // they cannot be asked beforehand whether they prune).
  options.helpers = e.prunes ? 1 : walk_helpers();
  // -xdev: the device of the starting point, once its visit has given it.
  std::optional<dev_t> start_device;
  const auto on_other_device = [&](const WalkEntry& entry) {
    return e.xdev && start_device && entry.status.st.st_dev != *start_device;
  };
  options.may_enter_ahead = [&](const WalkEntry& entry) {
    return entry.depth < e.max_depth && !on_other_device(entry);
  };
  options.names_only = !e.reads_status && !e.noleaf;
  // The directories above the entry (followed links can lead back to one): find names the one
  // a loop leads back to, and neither prints nor enters the entry.
  std::vector<std::pair<std::string, struct stat>> above;
  const auto followed = [&](const WalkEntry& entry) {
    return follow == WalkOptions::Follow::always ||
           (follow == WalkOptions::Follow::root && entry.depth == 0);
  };
  const auto visit = [&](const WalkEntry& given) {
    if (given.visit == WalkEntry::Visit::unreadable) {
      if (given.loop) {
        status = complain("File system loop detected; " + quote_text(given.path) +
                          " is part of the same file system loop as one above it.");
      } else if (given.changed) {
        status = complain(quote_text(given.path) + ": changed while it was being walked");
      } else {
        status = complain(quote_text(given.path), given.failure.error);
      }
      return WalkAction::go_on;
    }
    // A link that is followed and leads to a loop of links is a failure, as find reports it;
    // one that leads nowhere is an entry, the link itself; one that leads through a file ("f/")
    // both, below the starting points; one that leads past a folder the user may not search
    // both there too, but with no status record: the tests that need one are false for it.
    WalkEntry as_link;
    const WalkEntry* chosen = &given;
    bool unsearchable_on_the_way = false;
    if (!given.status.ok() && followed(given) && given.status.error != ELOOP) {
      if (StatReply link = s.helper->lstat(given.path); link.ok() && S_ISLNK(link.st.st_mode)) {
        unsearchable_on_the_way = given.status.error == EACCES && given.depth > 0;
        as_link = given;
        as_link.status = link;
        if (!unsearchable_on_the_way) chosen = &as_link;
      }
    }
    const WalkEntry& entry = *chosen;
    if (!entry.status.ok()) {
      status = complain(quote_text(entry.path), entry.status.error);
      if (!unsearchable_on_the_way) return WalkAction::skip;
    }
    if (S_ISLNK(entry.status.st.st_mode) && followed(entry)) {
      const int error = chosen == &given ? s.helper->stat(entry.path).error : given.status.error;
      if (error != 0 && error != ENOENT) status = complain(quote_text(entry.path), error);
      // A starting point is not printed past such a failure; an entry below it is.
      if (error == ELOOP || (error != 0 && error != ENOENT && entry.depth == 0)) {
        return WalkAction::skip;
      }
    }
    above.resize(std::min(above.size(), entry.depth));
    if (entry.is_directory() && follow != WalkOptions::Follow::never) {
      const struct stat& st = entry.status.st;
      for (const auto& [path, seen] : above) {
        if (seen.st_dev != st.st_dev || seen.st_ino != st.st_ino) continue;
        status = complain("File system loop detected; " + quote_text(entry.path) +
                          " is part of the same file system loop as " + quote_text(path) + ".");
        return WalkAction::skip;
      }
      above.emplace_back(entry.path, st);
    }
    progress.at(entry.path);
    progress.done(1);
    Visit v{entry, start, *s.helper};
    if (entry.depth >= e.min_depth && e.test(v) && !e.acts) {
      std::printf("%s\n", entry.path.c_str());
    }
    if (v.failed) status = 1;
    quit = v.quit;
    if (!output_written() || quit) return WalkAction::stop;
    if (entry.depth == 0) start_device = entry.status.st.st_dev;
    return v.prune || entry.depth >= e.max_depth || on_other_device(entry) ? WalkAction::skip
                                                                           : WalkAction::go_on;
  };
  s.helper->walk(start, visit, options);
  return status;
}

// find's options, read once before the expression is.
struct FindOptions {
  WalkOptions::Follow follow = WalkOptions::Follow::never;  // the last of -P, -H and -L counts
  bool progress = true;
};

FindOptions read_options(const Args& args) {
  FindOptions o;
  const int follow = args.last_of({'P', 'H', 'L'});
  o.follow = follow == 'L'   ? WalkOptions::Follow::always
             : follow == 'H' ? WalkOptions::Follow::root
                             : WalkOptions::Follow::never;
  o.progress = !args.has('q');
  return o;
}

int run_find(Session& s, const Command&, const Args& args) {
  const FindOptions o = read_options(args);
  const WalkOptions::Follow follow = o.follow;
  const std::vector<std::string>& words = args.operands;
  size_t paths = 0;
  while (paths < words.size() && !words[paths].starts_with('-') && words[paths] != "(" &&
         words[paths] != "!")
    ++paths;
  Expression e;
  TestContext tests{s, follow != WalkOptions::Follow::never};
  clock_gettime(CLOCK_REALTIME, &tests.now);
  try {
    e.test = Parser(words, paths, tests, e).parse();
  } catch (const BadExpression& bad) {
    return complain("find: " + bad.message);
  }
  e.reads_status = tests.reads_status;
  e.xdev = tests.xdev;
  std::vector<std::string> starts(words.begin(), words.begin() + static_cast<long>(paths));
  if (starts.empty()) starts.push_back(".");
  ProgressReport progress(o.progress, "find");
  int status = 0;
  for (const auto& start : starts) {
    bool quit = false;
    if (find_under(s, start, e, follow, progress, quit) != 0) status = 1;
    if (!output_written()) return 1;
    if (quit) break;
  }
  return status;
}

constexpr OptionSpec kFindOptions[] = {
    {'P', nullptr, nullptr, "follow no symbolic link (the default)"},
    {'H', nullptr, nullptr, "follow a symbolic link that is a starting point, none below it"},
    {'L', nullptr, nullptr, "follow every symbolic link"},
    {'q', "no-progress", nullptr, "show no progress, also on a terminal"},
};

// find's expression is its own: options stand before it, each a word of its own.
bool expression_word(std::string_view word, const Args& so_far) {
  if (!so_far.operands.empty()) return true;
  if (word == "--help") return false;
  for (const auto& o : kFindOptions) {
    if (word == std::string("-") + static_cast<char>(o.key)) return false;
    if (o.long_name != nullptr && word == std::string("--") + o.long_name) return false;
  }
  return true;
}

// The starting points name files, and in the expression after them the one after each -newer,
// but not where it is the argument of another test (-name -newer).
void find_files(const std::string& dir, Args& args) {
  static constexpr std::string_view kTakeAWord[] = {"-maxdepth", "-mindepth", "-printf"};
  std::vector<std::string>& words = args.operands;
  size_t i = 0;
  for (; i < words.size() && !words[i].starts_with('-') && words[i] != "(" && words[i] != "!"; ++i)
    in_folder(dir, words[i]);
  for (; i + 1 < words.size(); ++i) {
    if (takes_a_file(words[i])) {
      in_folder(dir, words[++i]);
    } else if (takes_a_word(words[i]) || std::find(std::begin(kTakeAWord), std::end(kTakeAWord),
                                                   words[i]) != std::end(kTakeAWord)) {
      ++i;
    }
  }
}

constexpr char kFindDetails[] =
    "EXPRESSION is made of tests and actions, joined by -a (or nothing), -o, ! , \",\" and ( ):\n"
    "   -name PATTERN, -iname PATTERN   the last name matches (-iname: in any case)\n"
    "   -path, -wholename PATTERN       the whole name matches (-ipath, -iwholename: any case)\n"
    "   -regex, -iregex PATTERN         the whole name matches an emacs regular expression\n"
    "   -type T[,T]...                  f, d, l, p, s, c or b\n"
    "   -size [+-]N[cwbkMG]             size in units (default 512-byte blocks), rounded up\n"
    "   -mtime, -atime, -ctime [+-]N    changed N days ago (+N more, -N less)\n"
    "   -mmin, -amin, -cmin [+-]N       the same in minutes; -daystart counts from tomorrow\n"
    "   -newer, -anewer, -cnewer FILE   modified, accessed, changed after FILE's modification\n"
    "   -newerXY FILE, -newerXt DATE    time X (a, c, m) after FILE's time Y, or after DATE\n"
    "                                   (YYYY-MM-DD[ HH:MM[:SS]] or @SECONDS)\n"
    "   -user, -group NAME              owned by NAME (or a number); -nouser, -nogroup\n"
    "   -uid, -gid, -links, -inum [+-]N owner, group, link count, inode number\n"
    "   -perm MODE, -perm -MODE, /MODE  exactly these bits, all of them, any of them\n"
    "   -samefile FILE                  the same file as FILE\n"
    "   -readable, -writable, -executable  for the identity in force, from the mode bits\n"
    "   -empty                          an empty file or directory\n"
    "   -maxdepth N, -mindepth N        how deep to go, and from where to test\n"
    "   -xdev, -mount                   enter no directory on another file system\n"
    "   -prune, -quit, -true, -false\n"
    "   -noleaf                         query every entry's status, trusting no link count\n"
    "   -print, -print0, -printf FORMAT (%p %P %f %h %s %m %M %u %g %U %G %y %t %T@ %n %i %%)\n"
    "Without an action, -print is implied. Exit status: 0, or 1 after any failure.\n";

}  // namespace

const Command find_command = {
    .name = "find",
    .usage = "[-H | -L | -P] [-q] [STARTING-POINT]... [EXPRESSION]",
    .summary =
        "Walk each STARTING-POINT ('.' if none) and print the entries that EXPRESSION "
        "selects.",
    .options = kFindOptions,
    .details = kFindDetails,
    .run = run_find,
    .operand_word = expression_word,
    .folder_operands = find_files};

}  // namespace zfa::cli
