// REQ_MKDIR and REQ_MKDIR_PARENTS. With parents, a first call that fails with ENOENT starts a
// walk back along the path, one "/" at a time, to a level that can be made or already exists,
// then forward again, making each deeper level down to the whole path. Prefixes always stop just
// before a "/" of the path, which is never normalised.
//
// The walk runs in place over the received field: each prefix is made by writing a terminator
// where it ends and restoring the byte afterwards, so it allocates nothing and its cost is linear
// in the field's length, however many slashes the field holds.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "codec.h"
#include "handlers.h"

namespace {

int make_level(std::string& path, size_t end, mode_t mode) {
  const char kept = path[end];
  path[end] = '\0';
  errno = 0;
  int result = mkdir(path.c_str(), mode);
  const int error = errno;
  path[end] = kept;
  errno = error;
  return result;
}

// Moves `end` back to the nearest "/" before it and makes that prefix, until a call succeeds,
// fails with anything but ENOENT, or no "/" after the first byte is left.
int walk_back(std::string& path, size_t& end, mode_t mode) {
  int result = -1;
  while (errno == ENOENT) {
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;
    end = slash;
    result = make_level(path, end, mode);
    if (result == 0) break;
  }
  return result;
}

// Makes each deeper level after `end`, the whole path last, until one fails. Starting at the
// path's end it makes no call and keeps the last result.
int walk_forward(std::string& path, size_t end, mode_t mode, int result) {
  while (end < path.size()) {
    size_t slash = path.find('/', end + 1);
    end = slash == std::string::npos ? path.size() : slash;
    result = make_level(path, end, mode);
    if (result != 0) break;
  }
  return result;
}

}  // namespace

bool handle_mkdir(HelperState& s, const RequestHeader& h) {
  uint32_t budget = h.length;
  uint16_t mode16;
  std::string path;
  if (!sread_fixed(s.request_fd, &mode16, 2, budget)) return false;
  if (!sread_string(s.request_fd, path, budget) || budget != 0) return false;
  auto mode = static_cast<mode_t>(mode16);
  errno = 0;
  int result = mkdir(path.c_str(), mode);
  if (result != 0 && h.code == zfa::REQ_MKDIR_PARENTS && !path.empty()) {
    size_t end = path.size();
    result = walk_back(path, end, mode);
    if (result == 0 || errno == EEXIST) result = walk_forward(path, end, mode, result);
  }
  return swrite_result(s.reply_fd, h.code, result, errno);
}
