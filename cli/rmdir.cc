// SPDX-License-Identifier: MIT
// zfa rmdir: empty directories removed, with rmdir's options, messages and exit statuses.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"
#include "remove.h"

namespace zfa::cli {
namespace {

constexpr int kIgnoreNonEmpty = 402;

// rmdir's options, read once before any directory is looked at.
struct RmdirOptions {
  bool ignore_non_empty = false;
  bool parents = false;
  bool verbose = false;
};

RmdirOptions rmdir_options(const Args& args) {
  RmdirOptions o;
  o.ignore_non_empty = args.has(kIgnoreNonEmpty);
  o.parents = args.has('p');
  o.verbose = args.has('v');
  return o;
}

// A failure that --ignore-fail-on-non-empty lets pass: the directory is not empty, or (as rmdir
// counts it) a refusal of a directory that is seen to hold something.
bool ignorable(Helper& helper, const RmdirOptions& o, int error, const std::string& dir) {
  if (!o.ignore_non_empty) return false;
  if (error == ENOTEMPTY || error == EEXIST) return true;
  if (error != EACCES && error != EPERM && error != EROFS && error != EBUSY) return false;
  // rmdir looks into the directory itself, not through a symbolic link that DIR names.
  if (S_ISLNK(helper.lstat(dir).st.st_mode)) return false;
  return count_entries(helper, dir) > 0;
}

// One directory removed, named first with -v.
Status remove_directory(Helper& helper, const RmdirOptions& o, const std::string& dir) {
  if (o.verbose) std::printf("zfa: removing directory, %s\n", quote(dir).c_str());
  return helper.rmdir(dir);
}

// rmdir -p: after DIR, each directory above it in its name, up to the first failure.
int remove_parents(Helper& helper, const RmdirOptions& o, std::string dir) {
  for (;;) {
    dir = without_final_slashes(dir);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return 0;
    while (slash > 0 && dir[slash] == '/')
      --slash;
    dir.resize(slash + 1);
    Status r = remove_directory(helper, o, dir);
    if (r.result == 0) continue;
    if (ignorable(helper, o, r.error, dir)) return 0;
    return complain("failed to remove directory " + quote(dir), r.error);
  }
}

// "LINK/" of a link that leads to a directory, or nowhere: rmdir's words for it.
bool link_not_followed(Helper& helper, const std::string& path) {
  const std::string name = without_final_slashes(path);
  StatReply link = helper.lstat(name), target = helper.stat(name);
  return link.result == 0 && S_ISLNK(link.st.st_mode) &&
         (target.result == 0 ? S_ISDIR(target.st.st_mode) : target.error != ENOTDIR);
}

int run_rmdir(Session& s, const Command& c, const Args& args) {
  if (args.operands.empty()) return usage_error(c, "missing operand");
  const RmdirOptions o = rmdir_options(args);
  int status = 0;
  for (const auto& path : args.operands) {
    Status r = remove_directory(*s.helper, o, path);
    if (r.result == 0) {
      if (o.parents) status = std::max(status, remove_parents(*s.helper, o, path));
      continue;
    }
    if (ignorable(*s.helper, o, r.error, path)) continue;
    if (r.error == ENOTDIR && path.ends_with('/') && link_not_followed(*s.helper, path)) {
      status = complain("failed to remove " + quote(path) + ": Symbolic link not followed");
      continue;
    }
    status = complain("failed to remove " + quote(path), r.error);
  }
  return status;
}

constexpr OptionSpec kRmdirOptions[] = {
    {kIgnoreNonEmpty, "ignore-fail-on-non-empty", nullptr,
     "ignore each failure to remove a directory only because it is not empty"},
    {'p', "parents", nullptr,
     "remove DIRECTORY and its ancestors: 'rmdir -p a/b' is like 'rmdir a/b a'"},
    {'v', "verbose", nullptr, "output a diagnostic for every directory processed"},
};
}  // namespace

const Command rmdir_command = {
    .name = "rmdir",
    .usage = "[OPTION]... DIRECTORY...",
    .summary = "Remove each empty DIRECTORY.",
    .options = kRmdirOptions,
    .run = run_rmdir,
};

}  // namespace zfa::cli
