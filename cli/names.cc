// SPDX-License-Identifier: MIT
#include "names.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace zfa::cli {

// The size check keeps the last character, so "//" becomes "/" and an empty path stays empty.
std::string without_final_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return std::string(path);
}

std::string walked_name(std::string path) {
  size_t length = path.size();
  // A path of two characters is left alone, which keeps "//"; "///" is longer, and the loop takes
  // it down to "/".
  if (length > 2 && path.back() == '/') {
    while (length > 1 && path[length - 2] == '/')
      --length;
  }
  path.resize(length);
  return path;
}

std::string base_name(std::string_view path) {
  const std::string name = without_final_slashes(path);
  const size_t slash = name.rfind('/');
  // A lone "/" is its own last name; cutting after its slash would return an empty string.
  if (slash == std::string::npos || name.size() == 1) return name;
  return name.substr(slash + 1);
}

std::string inside(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // An empty `dir` also gets the slash, so the result is then absolute: "" and "x" make "/x".
  if (!path.ends_with('/')) path += '/';
  return path + std::string(name);
}

std::string directory_part(std::string_view path) {
  const std::string name = without_final_slashes(path);
  const size_t slash = name.rfind('/');
  // Inner slashes are kept as they stand ("a//b" gives "a//"), and "/" gives "/".
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

namespace {

// True when what follows a name's component makes it a directory: a trailing slash, or a "."
// or ".." after it.
bool needs_directory(std::string_view after) {
  const size_t start = after.find_first_not_of('/');
  if (start == 0) return false;
  // Only slashes are left, or nothing: "a/" must be a directory, "a" need not be.
  if (start == std::string_view::npos) return !after.empty();
  const std::string_view part = after.substr(start, after.find('/', start) - start);
  return part == "." || part == "..";
}

// The working directory, where a relative name starts ("" stands for "/"); false, with `error`
// set, when it cannot be read.
bool working_directory(std::string& name, int& error) {
  std::vector<char> cwd(PATH_MAX);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      error = errno;
      return false;
    }
    cwd.resize(cwd.size() * 2);
  }
  name = cwd.data();
  // Components are appended as "/" plus the part, so a kept "/" would give "//part".
  if (name == "/") name.clear();
  return true;
}

// Why `name`, which is no link (`failure`: what its readlink answered), ends the name that
// `after` goes on with under `mode`; 0 when it goes on.
int ended_at(Helper& helper, const std::string& name, const std::string& after, int failure,
             Canonical mode) {
  if (failure == EINVAL) {  // there, and no link
    // An ordinary component after this one needs no stat here: if this is no directory, the
    // readlink of the longer name fails in the next round.
    if (!needs_directory(after)) return 0;
    StatReply st = helper.stat(name);
    failure = st.result != 0 ? st.error : S_ISDIR(st.st.st_mode) ? 0 : ENOTDIR;
    if (failure == 0) return 0;
  }
  if (mode == Canonical::missing) return 0;
  // Trailing slashes do not count as a further component, so `all_but_last` accepts "new/" when
  // only "new" is missing; errors other than ENOENT still end the name.
  const bool last = after.find_first_not_of('/') == std::string::npos;
  return mode == Canonical::existing || !last || failure != ENOENT ? failure : 0;
}

}  // namespace

// `name` is the resolved prefix and `rest` from `at` on is the text still to read. A link's
// content replaces the link in that text: with /a/l leading to "../d", "/a/l/c" goes back to "/a"
// with "../d/c" to read, and ends as "/d/c".
std::string canonical_name(Helper& helper, const std::string& path, Canonical mode, int& error) {
  error = 0;
  if (path.empty()) {
    error = ENOENT;
    return {};
  }
  std::string name;  // built so far; empty stands for "/"
  if (path[0] != '/' && !working_directory(name, error)) return {};
  std::string rest = path;
  int links = 0;
  for (size_t at = 0; at < rest.size();) {
    if (rest[at] == '/') {
      ++at;
      continue;
    }
    const size_t end = std::min(rest.find('/', at), rest.size());
    const std::string part = rest.substr(at, end - at);
    at = end;
    if (part == ".") continue;
    if (part == "..") {
      // Cutting the text is enough because links before this point were already replaced by what
      // they lead to; at the root, ".." stays there.
      name.resize(name.empty() ? 0 : name.rfind('/'));
      continue;
    }
    name += "/" + part;
    const std::string after = rest.substr(at);
    DataReply link = helper.readlink(name);
    if (link.result >= 0) {
      // The count runs over the whole name, not per component, and is what ends a loop: the 41st
      // link fails or, under `missing`, is kept as a plain component.
      if (++links > kMaxLinks) {
        if (mode == Canonical::missing) continue;  // as readlink -m: the link stays a name
        error = ELOOP;
        return {};
      }
      // A relative link starts from the folder that holds it, so its own name goes; an absolute
      // one starts again from the root.
      name.resize(name.rfind('/'));
      if (link.data.starts_with('/')) name.clear();
      rest = link.data + after;
      at = 0;
      continue;
    }
    if (int failure = ended_at(helper, name, after, link.error, mode); failure != 0) {
      error = failure;
      return {};
    }
  }
  return name.empty() ? "/" : name;
}

std::string relative_name(const std::string& name, const std::string& from) {
  auto parts = [](const std::string& path) {
    std::vector<std::string> out;
    for (size_t at = 0; at < path.size();) {
      size_t end = std::min(path.find('/', at), path.size());
      if (end > at) out.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const std::vector<std::string> a = parts(name), b = parts(from);
  size_t common = 0;
  // Whole components are compared, so "/ab" and "/a" share nothing. For "/a/b/c" from "/a/d/e" one
  // is common: two ".." for "d" and "e", then "b/c", give "../../b/c".
  while (common < a.size() && common < b.size() && a[common] == b[common])
    ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i)
    out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < a.size(); ++i)
    out += (out.empty() ? "" : "/") + a[i];
  return out.empty() ? "." : out;
}

void in_folder(const std::string& dir, std::string& name) {
  if (!name.empty() && name[0] != '/' && name != "-") name = inside(dir, name);
}

bool is_directory(Helper& helper, const std::string& path) {
  // A failed stat also answers false, so a caller cannot tell a missing path from a file that is
  // no directory.
  StatReply r = helper.stat(path);
  return r.result == 0 && S_ISDIR(r.st.st_mode);
}

}  // namespace zfa::cli
