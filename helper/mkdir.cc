// SPDX-License-Identifier: MIT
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
#include "outcome.h"

namespace {

// mkdir of the path's first `end` bytes.
Outcome make_level(std::string& path, size_t end, mode_t mode) {
  const char kept = path[end];
  path[end] = '\0';
  errno = 0;
  const int result = mkdir(path.c_str(), mode);
  const Outcome made{result, errno};
  path[end] = kept;
  return made;
}

// Moves `end` back to the nearest "/" before it and makes that prefix, until a call succeeds,
// fails with anything but ENOENT, or no "/" after the first byte is left.
Outcome walk_back(std::string& path, size_t& end, mode_t mode, Outcome last) {
  while (last.error == ENOENT) {
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;
    end = slash;
    last = make_level(path, end, mode);
    if (last.result == 0) break;
  }
  return last;
}

// Makes each deeper level after `end`, the whole path last, until one fails. Starting at the
// path's end it makes no call and keeps the last outcome.
Outcome walk_forward(std::string& path, size_t end, mode_t mode, Outcome last) {
  while (end < path.size()) {
    size_t slash = path.find('/', end + 1);
    end = slash == std::string::npos ? path.size() : slash;
    last = make_level(path, end, mode);
    if (last.result != 0) break;
  }
  return last;
}

}  // namespace

bool handle_mkdir(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const auto mode = static_cast<mode_t>(in.u16());
  std::string path = in.string();
  if (!in.complete()) return false;
  Outcome last = make_level(path, path.size(), mode);
  if (last.result != 0 && h.code == zfa::REQ_MKDIR_PARENTS && !path.empty()) {
    size_t end = path.size();
    last = walk_back(path, end, mode, last);
    if (last.result == 0 || last.error == EEXIST) last = walk_forward(path, end, mode, last);
  }
  return swrite_result(s.channel, h.code, last.result, last.error);
}
