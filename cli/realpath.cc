// SPDX-License-Identifier: MIT
// zfa realpath: canonical names as realpath prints them, found as readlink -f finds them (one
// component at a time with the helper's readlink), absolute or relative to a directory; and
// chown, which the wire cannot do.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace zfa::cli {
namespace {

constexpr int kRelativeTo = 600;
constexpr int kRelativeBase = 601;

// `path` made absolute against the working directory, with ".", ".." and doubled slashes taken
// out by the name alone, as realpath -s and -L read it.
std::string lexical_name(const std::string& path) {
  std::string joined = path;
  if (!path.starts_with('/')) {
    std::vector<char> cwd(PATH_MAX);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE)
      cwd.resize(cwd.size() * 2);
    joined = std::string(cwd.data()) + "/" + path;
  }
  std::vector<std::string> parts;
  for (size_t at = 0; at < joined.size();) {
    const size_t end = std::min(joined.find('/', at), joined.size());
    const std::string part = joined.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts)
    out += "/" + p;
  return out.empty() ? "/" : out;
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
    if (symlinks) {
      return canonical_name(helper, logical ? lexical_name(path) : path, mode, error);
    }
    std::string name = lexical_name(path);
    // Without following links, what must exist is still asked of the file system.
    if (mode == Canonical::existing || mode == Canonical::all_but_last) {
      const std::string must = mode == Canonical::existing ? name : directory_part(name);
      if (!must.empty()) {
        // All but the last: only a file where a directory is named fails, as realpath -s.
        StatReply st = helper.stat(must);
        if (st.result != 0 && (mode == Canonical::existing || st.error != ENOENT)) error = st.error;
        if (st.result == 0 && mode == Canonical::all_but_last && !S_ISDIR(st.st.st_mode))
          error = ENOTDIR;
      }
    }
    return error != 0 ? std::string() : name;
  }
};

bool under(const std::string& name, const std::string& base) {
  return base == "/" || name == base || name.starts_with(base + "/");
}

int run_realpath(Session& s, const Command& c, const Args& args) {
  if (args.operands.empty()) return usage_error(c, "missing operand");
  const int existence = args.last_of({'e', 'm'});
  const Canonical mode = existence == 'e'   ? Canonical::existing
                         : existence == 'm' ? Canonical::missing
                                            : Canonical::all_but_last;
  const Resolver resolve{*s.helper, mode, !args.has('s'), args.last_of({'L', 'P'}) == 'L'};
  const bool quiet = args.has('q');
  std::string to, base;
  int error = 0;
  const std::string* to_text = args.value(kRelativeTo);
  const std::string* base_text = args.value(kRelativeBase);
  if (to_text != nullptr && (to = resolve(*to_text, error)).empty()) {
    return complain(quote(*to_text, false), error);
  }
  if (base_text != nullptr && (base = resolve(*base_text, error)).empty()) {
    return complain(quote(*base_text, false), error);
  }
  if (!base.empty() && to.empty()) to = base;
  if (!base.empty() && !under(to, base)) to.clear();  // relative to nothing: names stay absolute
  const char end = args.has('z') ? '\0' : '\n';
  int status = 0;
  for (const auto& path : args.operands) {
    std::string name = resolve(path, error);
    if (name.empty()) {
      if (!quiet) complain(quote(path, false), error);
      status = 1;
      continue;
    }
    if (!to.empty() && (base.empty() || under(name, base))) name = relative_name(name, to);
    std::fputs(name.c_str(), stdout);
    std::fputc(end, stdout);
  }
  return status;
}

int run_chown(Session&, const Command&, const Args&) {
  return complain("chown: the helper has no command that changes an owner");
}

constexpr OptionSpec kRealpathOptions[] = {
    {'e', "canonicalize-existing", nullptr, "all components of the path must exist"},
    {'m', "canonicalize-missing", nullptr, "no path components need exist or be a directory"},
    {'L', "logical", nullptr, "resolve '..' components before symlinks"},
    {'P', "physical", nullptr, "resolve symlinks as encountered (default)"},
    {'q', "quiet", nullptr, "suppress most error messages"},
    {kRelativeTo, "relative-to", "DIR", "print the resolved path relative to DIR"},
    {kRelativeBase, "relative-base", "DIR", "print absolute paths unless paths below DIR"},
    {'s', "strip", nullptr, "don't expand symlinks"},
    {'z', "zero", nullptr, "end each output line with NUL, not newline"},
};

constexpr Command kRealpathCommands[] = {
    {"realpath", "[OPTION]... FILE...",
     "Print the resolved absolute file name; all but the last component must exist.",
     kRealpathOptions,
     "Names are found one component at a time with the helper's readlink, relative ones\n"
     "against the working directory; more than 40 symbolic links in one name count as a loop.\n",
     1, run_realpath},
    {"chown",
     "...",
     "Not available: the helper has no command that changes an owner or a group.",
     {},
     "",
     1,
     run_chown},
};

}  // namespace

std::span<const Command> realpath_commands() {
  return kRealpathCommands;
}

}  // namespace zfa::cli
