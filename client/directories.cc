// SPDX-License-Identifier: MIT
// create_directories: mkdir -p as one call, with success for a directory that is there already.
#include <errno.h>
#include <sys/stat.h>

#include "helper_impl.h"
#include "zfa/client.h"

namespace zfa {

namespace {

// The name of the level above the last one ("a/b" for "a/b/c" and "a/b/c/"), empty when the path
// has no level above it that could be missing.
std::string_view parent_of(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return {};
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string_view::npos) return {};
  size_t parent_end = path.find_last_not_of('/', slash);
  // "/c": the parent is the root, which is there.
  if (parent_end == std::string_view::npos) return {};
  return path.substr(0, parent_end + 1);
}

}  // namespace

Status Helper::create_directories(std::string_view path, uint16_t mode, uint16_t parents_mode) {
  internal::Turn turn(impl_->channel);  // one turn for the calls below, which take it again
  Status last = mkdir(path, mode);
  if (last.ok()) return last;
  if (last.error == ENOENT) {
    const std::string_view parent = parent_of(path);
    if (parent.empty()) return last;
    const Status parents = mkdir_parents(parent, parents_mode);
    last = mkdir(path, mode);
    if (last.ok()) return last;
    // A parent that could not be made says more than the ENOENT that follows from it.
    if (last.error == ENOENT && !parents.ok() && parents.error != EEXIST) return parents;
  }
  if (last.error != EEXIST) return last;
  // Already there (or made meanwhile, or named with a trailing slash): a directory is success,
  // anything else keeps the EEXIST.
  const StatReply there = stat(path);
  if (there.ok() && S_ISDIR(there.st.st_mode)) return Status{};
  return last;
}

}  // namespace zfa
