// Path queries and one-step path operations.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "codec.h"
#include "handlers.h"

bool handle_stat(HelperState& s, const RequestHeader& h) {
  uint32_t budget = h.length;
  std::string path;
  if (!sread_string(s.request_fd, path, budget) || budget != 0) return false;
  // Zero-filled first, so a failed query sends no leftover memory.
  struct stat st;
  std::memset(&st, 0, sizeof st);
  errno = 0;
  int result = h.code == zfa::REQ_STAT ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  return swrite_result(s.reply_fd, h.code, result, errno, &st, sizeof st);
}

// Not built yet: these end the helper.
bool handle_readlink(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_link(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_chmod(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_rename(HelperState&, const RequestHeader&) {
  return false;
}
