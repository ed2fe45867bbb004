// SPDX-License-Identifier: MIT
// zfa realpath: canonical names as realpath prints them, found as readlink -f finds them (one
// component at a time with the helper's readlink), absolute or relative to a directory.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {
namespace {

constexpr int kRelativeTo = 600;
constexpr int kRelativeBase = 601;

// The working directory, as realpath takes it for a relative name.
std::string working_directory() {
  std::vector<char> cwd(PATH_MAX);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE)
    cwd.resize(cwd.size() * 2);
  return cwd.data();
}

// Whether what follows a name in a path asks realpath to check that the name is a directory: a
// trailing "/" or "/.", or a "/.." anywhere next ("x/./y" asks nothing of x).
bool asks_for_directory(std::string_view rest) {
  while (!rest.empty() && rest[0] == '/') {
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    if (rest.empty()) return true;
    if (rest[0] != '.') return false;
    rest.remove_prefix(1);
    if (rest.empty()) return true;
    if (rest[0] == '/') continue;  // "/./" goes on to what follows it
    return rest[0] == '.' && (rest.size() == 1 || rest[1] == '/');
  }
  return false;
}

// `path` made absolute against the working directory, with ".", ".." and doubled slashes taken
// out by the name alone, as realpath -s and -L read it. As realpath, it still asks the file
// system (following links) of some names once they are taken: one that a trailing "/" or "/.",
// or a "/..", follows must be a directory, and the last must be there as `mode` asks (a file
// there that cannot be reached is a failure in every mode but -m). Empty with `error` set.
std::string lexical_name(Helper& helper, const std::string& path, Canonical mode, int& error) {
  std::vector<std::string> parts;
  const std::string from = path.starts_with('/') ? path : working_directory() + "/" + path;
  const size_t own = path.starts_with('/') ? 0 : from.size() - path.size();  // checked from here
  auto joined = [&] {
    std::string name;
    for (const auto& p : parts)
      name += "/" + p;
    return name.empty() ? std::string("/") : name;
  };
  for (size_t at = 0; at < from.size();) {
    const size_t end = std::min(from.find('/', at), from.size());
    const std::string part = from.substr(at, end - at);
    const bool checked = at >= own && mode != Canonical::missing;
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
    const std::string_view rest = std::string_view(from).substr(end);
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    const bool directory = asks_for_directory(rest);
    if (!checked || (!directory && !last)) continue;
    const StatReply st = helper.stat(joined());
    const bool may_be_missing = last && mode == Canonical::all_but_last;
    if (!st.ok() && !(may_be_missing && st.error == ENOENT)) {
      error = st.error;
      return {};
    }
    if (st.ok() && directory && !S_ISDIR(st.st.st_mode)) {
      error = ENOTDIR;
      return {};
    }
  }
  return joined();
}

struct Resolver {
  Helper& helper;
  Canonical mode;
  bool symlinks;  // false: -s, names only
  bool logical;   // -L: ".." before links

  // The canonical name, or empty with `error` set.
  std::string operator()(const std::string& path, int& error) const {
    error = 0;
    if (path.empty()) {
      error = ENOENT;
      return {};
    }
    if (symlinks && !logical) return canonical_name(helper, path, mode, error);
    const std::string name = lexical_name(helper, path, mode, error);
    if (name.empty() || !symlinks) return name;
    return canonical_name(helper, name, mode, error);
  }
};

// realpath -e takes --relative-to and --relative-base only as directories.
std::string directory_named(const Resolver& resolve, const std::string& text, int& error) {
  std::string dir = resolve(text, error);
  if (dir.empty() || resolve.mode != Canonical::existing) return dir;
  const StatReply st = resolve.helper.stat(dir);
  error = !st.ok() ? st.error : S_ISDIR(st.st.st_mode) ? 0 : ENOTDIR;
  return error == 0 ? dir : std::string();
}

bool under(const std::string& name, const std::string& base) {
  return base == "/" || name == base || name.starts_with(base + "/");
}

// realpath's options, read once before any name is looked up.
struct RealpathOptions {
  Canonical mode = Canonical::all_but_last;  // the last of -e and -m
  bool symlinks = true, logical = false;     // the last of -s, -L and -P
  bool quiet = false;
  char end = '\n';  // -z: '\0'
  const std::string* relative_to = nullptr;
  const std::string* relative_base = nullptr;
};

RealpathOptions read_options(const Args& args) {
  RealpathOptions o;
  const int existence = args.last_of({'e', 'm'});
  o.mode = existence == 'e'   ? Canonical::existing
           : existence == 'm' ? Canonical::missing
                              : Canonical::all_but_last;
  const int way = args.last_of({'s', 'L', 'P'});
  o.symlinks = way != 's';
  o.logical = way == 'L';
  o.quiet = args.has('q');
  o.end = args.has('z') ? '\0' : '\n';
  o.relative_to = args.value(kRelativeTo);
  o.relative_base = args.value(kRelativeBase);
  return o;
}

int run_realpath(Session& s, const Command& c, const Args& args) {
  if (args.operands.empty()) return usage_error(c, "missing operand");
  const RealpathOptions o = read_options(args);
  const Resolver resolve{*s.helper, o.mode, o.symlinks, o.logical};
  std::string to, base;
  int error = 0;
  if (o.relative_to != nullptr && (to = directory_named(resolve, *o.relative_to, error)).empty()) {
    return complain(quote(*o.relative_to, false), error);
  }
  if (o.relative_base != nullptr &&
      (base = directory_named(resolve, *o.relative_base, error)).empty()) {
    return complain(quote(*o.relative_base, false), error);
  }
  if (!base.empty() && to.empty()) to = base;
  if (!base.empty() && !under(to, base)) to.clear();  // relative to nothing: names stay absolute
  int status = 0;
  for (const auto& path : args.operands) {
    std::string name = resolve(path, error);
    if (name.empty()) {
      if (!o.quiet) complain(quote(path, false), error);
      status = 1;
      continue;
    }
    if (!to.empty() && (base.empty() || under(name, base))) name = relative_name(name, to);
    std::fputs(name.c_str(), stdout);
    std::fputc(o.end, stdout);
  }
  return status;
}

constexpr OptionSpec kRealpathOptions[] = {
    {'e', "canonicalize-existing", nullptr, "all components of the path must exist"},
    {'m', "canonicalize-missing", nullptr, "no path components need exist or be a directory"},
    {'L', "logical", nullptr, "resolve '..' components before symlinks"},
    {'P', "physical", nullptr, "resolve symlinks as encountered (default)"},
    {'q', "quiet", nullptr, "suppress most error messages"},
    file_option({kRelativeTo, "relative-to", "DIR", "print the resolved path relative to DIR"}),
    file_option(
        {kRelativeBase, "relative-base", "DIR", "print absolute paths unless paths below DIR"}),
    {'s', "strip", nullptr, "don't expand symlinks"},
    {'z', "zero", nullptr, "end each output line with NUL, not newline"},
};

constexpr char kRealpathDetails[] =
    "Names are found one component at a time with the helper's readlink, relative ones\n"
    "against the working directory; more than 40 symbolic links in one name count as a loop.\n";

}  // namespace

const Command realpath_command = {
    .name = "realpath",
    .usage = "[OPTION]... FILE...",
    .summary = "Print the resolved absolute file name; all but the last component must exist.",
    .options = kRealpathOptions,
    .details = kRealpathDetails,
    .run = run_realpath};

}  // namespace zfa::cli
