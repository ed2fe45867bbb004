// SPDX-License-Identifier: MIT
// REQ_REMOVE, REQ_UNLINK, REQ_RMDIR and REQ_RMDIR_TREE. The error of each call is saved the moment
// it returns, so a success answers 0 whatever the C library left behind.
//
// The tree is cleaned through descriptors: each directory is opened relative to its parent
// without following a link, and its entries are removed relative to it. A subdirectory swapped
// for a symbolic link in the middle of the walk is then removed as a link, never entered, and no
// path that changed under the walk is ever followed out of the tree. The walk holds a bounded
// number of levels open; one that it let go is entered again through ".." of the level below and
// only when it is still the directory that the walk left, by device and inode.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "handlers.h"
#include "outcome.h"
#include "owned.h"

namespace {

// What remove() does, relative to a directory: unlink the name, and when it is a directory,
// remove it as one.
int remove_at(int dir_fd, const char* name) {
  if (unlinkat(dir_fd, name, 0) == 0) return 0;
#ifdef __linux__
  if (errno != EISDIR) return -1;
  return unlinkat(dir_fd, name, AT_REMOVEDIR);
#else
  // Other systems refuse to unlink a directory with EPERM, which also stands for a real refusal:
  // when the name is no directory after all, that first refusal is the answer.
  int first = errno;
  if (first != EISDIR && first != EPERM) return -1;
  if (unlinkat(dir_fd, name, AT_REMOVEDIR) == 0) return 0;
  if (errno == ENOTDIR) errno = first;
  return -1;
#endif
}

bool is_dot_or_dotdot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int open_directory_at(int dir_fd, const char* name) {
  return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One directory of the walk: its stream while the walk holds it, the name under which its
// parent holds it, so that it can be removed there once it is empty, and its device and inode,
// by which it is known again when the walk comes back to it.
struct Level {
  OwnedDir dir;  // empty while the level is let go
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// How many levels the walk holds open at most, the deepest ones; a tree of any depth costs no more
// descriptors. A level above them is let go on the way down and re-entered on the way up.
constexpr size_t kHeldLevels = 16;

// Takes a directory that the walk has opened as its new deepest level.
int push_level(std::vector<Level>& levels, OwnedFd fd, const char* name) {
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  OwnedDir dir = stream_of(fd);
  if (!dir) return errno;
  levels.push_back(Level{std::move(dir), name, st.st_dev, st.st_ino});
  if (levels.size() > kHeldLevels) levels[levels.size() - 1 - kHeldLevels].dir.reset();
  return 0;
}

// Holds a level again that was let go on the way down, through ".." of the level below it, opened
// as a directory without following a link. It is accepted only as the directory it was: when the
// level below has been moved elsewhere since, ".." is another directory, and the walk stops with
// ENOENT rather than remove anything there. The new stream reads the level from its start; the
// walk stops at its first failure, so everything that it finds there is still to be removed.
int reenter(Level& level, int below_fd) {
  OwnedFd fd(open_directory_at(below_fd, ".."));
  if (!fd) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (st.st_dev != level.dev || st.st_ino != level.ino) return ENOENT;
  level.dir = stream_of(fd);
  return level.dir ? 0 : errno;
}

// Removes one entry of the directory at the bottom of the walk. A directory that is not empty is
// opened and pushed as the next level, to be removed when its stream ends; one replaced by a link
// or a file in the meantime goes as it is now. Returns 0, or the error of the call that failed.
int remove_entry(std::vector<Level>& levels, const char* name) {
  const int dir_fd = levels.back().dir.fd();
  errno = 0;
  Outcome removed{remove_at(dir_fd, name), errno};
  if (removed.result == 0) return 0;
  if (removed.error != ENOTEMPTY) return removed.error;
  OwnedFd child(open_directory_at(dir_fd, name));
  const int open_error = errno;
  if (child) return push_level(levels, std::move(child), name);
  if (open_error != ELOOP && open_error != ENOTDIR) return open_error;
  errno = 0;
  removed = Outcome{remove_at(dir_fd, name), errno};
  return removed.result == 0 ? 0 : removed.error;
}

// The deepest level is empty as far as its stream goes: its parent is held again if it was let
// go, and the level is closed and removed from it.
int climb(std::vector<Level>& levels) {
  Level& parent = levels[levels.size() - 2];
  if (!parent.dir) {
    if (const int error = reenter(parent, levels.back().dir.fd())) return error;
  }
  const std::string name = std::move(levels.back().name);
  levels.pop_back();
  errno = 0;
  const Outcome removed{remove_at(parent.dir.fd(), name.c_str()), errno};
  return removed.result == 0 ? 0 : removed.error;
}

// Removes every entry that each directory's stream yields, depth first: a subdirectory is emptied
// and removed before its parent's next entry is read. The levels live on the heap, so the depth
// costs no stack, and at most kHeldLevels of them are open. Stops at the first failure and
// returns its error (the deepest one), or 0 when every stream has ended.
int cleandir(OwnedFd top) {
  std::vector<Level> levels;
  if (const int error = push_level(levels, std::move(top), "")) return error;
  for (;;) {
    if (const dirent* entry = readdir(levels.back().dir.get())) {
      if (is_dot_or_dotdot(entry->d_name)) continue;
      if (const int error = remove_entry(levels, entry->d_name)) return error;
      continue;
    }
    if (levels.size() == 1) return 0;
    if (const int error = climb(levels)) return error;
  }
}

// Opens the directory that a path names without following a final link. A path that ends in
// "/" makes the platform follow a final link even with O_NOFOLLOW, so the final slashes are left
// off for the open: a top swapped for a link is then refused, never entered. The path is cut in
// place and restored; the platform sees the path up to its first zero byte, and so does the cut.
int open_top(std::string& path) {
  size_t end = std::strlen(path.c_str());
  while (end > 1 && path[end - 1] == '/')
    --end;  // "/" alone stays "/"
  const char kept = path[end];
  path[end] = '\0';
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  path[end] = kept;
  return fd;
}

// True when the last component of the path (final slashes aside) is "." or "..": it names the
// directory itself or one above it, which a tree removal refuses, as rmdir refuses ".".
bool ends_in_dot_or_dotdot(const std::string& path) {
  size_t end = std::strlen(path.c_str());
  while (end > 0 && path[end - 1] == '/')
    --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/')
    --start;
  const size_t n = end - start;
  return (n == 1 || n == 2) && path.compare(start, n, "..", n) == 0;
}

// rmdir, and when the directory is not empty one cleaning pass and one more rmdir.
Outcome remove_tree(std::string& path) {
  if (ends_in_dot_or_dotdot(path)) return Outcome{-1, EINVAL};
  errno = 0;
  const Outcome first{rmdir(path.c_str()), errno};
  if (first.result == 0 || first.error != ENOTEMPTY) return first;
  errno = 0;
  OwnedFd top(open_top(path));
  const int open_error = errno;
  if (!top) return Outcome{first.result, open_error};
  const int clean_error = cleandir(std::move(top));
  if (clean_error != 0) return Outcome{first.result, clean_error};
  errno = 0;
  const int result = rmdir(path.c_str());
  return Outcome{result, errno};
}

}  // namespace

bool handle_remove(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  std::string path = in.string();
  if (!in.complete()) return false;
  errno = 0;
  int result = h.code == zfa::REQ_REMOVE   ? remove(path.c_str())
               : h.code == zfa::REQ_UNLINK ? unlink(path.c_str())
                                           : rmdir(path.c_str());
  int error = errno;
  if (result == 0) error = 0;  // remove() leaves EISDIR behind when it removed a directory
  return swrite_result(s.channel, h.code, result, error);
}

bool handle_rmdir_tree(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  std::string path = in.string();
  if (!in.complete()) return false;
  const Outcome removed = remove_tree(path);
  return swrite_result(s.channel, h.code, removed.result, removed.result == 0 ? 0 : removed.error);
}
