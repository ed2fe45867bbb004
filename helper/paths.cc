// Path queries and one-step path operations.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool handle_readlink(HelperState& s, const RequestHeader& h) {
  uint32_t budget = h.length;
  std::string path;
  if (!sread_string(s.request_fd, path, budget) || budget != 0) return false;
  errno = 0;
  auto result =
      static_cast<int32_t>(readlink(path.c_str(), reinterpret_cast<char*>(filebuf), kFilebufSize));
  int error = errno;
  uint32_t k = result > 0 ? static_cast<uint32_t>(result) : 0;
  return swrite_result(s.reply_fd, h.code, result, error, &k, 4, filebuf, static_cast<int32_t>(k));
}

bool handle_link(HelperState& s, const RequestHeader& h) {
  uint32_t budget = h.length;
  std::string first, second;
  if (!sread_string(s.request_fd, first, budget)) return false;
  if (!sread_string(s.request_fd, second, budget) || budget != 0) return false;
  errno = 0;
  int result = h.code == zfa::REQ_LINK ? link(first.c_str(), second.c_str())
                                       : symlink(first.c_str(), second.c_str());
  return swrite_result(s.reply_fd, h.code, result, errno);
}

bool handle_chmod(HelperState& s, const RequestHeader& h) {
  uint32_t budget = h.length;
  uint16_t mode;
  std::string path;
  if (!sread_fixed(s.request_fd, &mode, 2, budget)) return false;
  if (!sread_string(s.request_fd, path, budget) || budget != 0) return false;
  errno = 0;
  int result = chmod(path.c_str(), static_cast<mode_t>(mode));
  return swrite_result(s.reply_fd, h.code, result, errno);
}

bool handle_rename(HelperState& s, const RequestHeader& h) {
  uint32_t budget = h.length;
  std::string old_path, new_path;
  if (!sread_string(s.request_fd, old_path, budget)) return false;
  if (!sread_string(s.request_fd, new_path, budget) || budget != 0) return false;
  errno = 0;
  int result = rename(old_path.c_str(), new_path.c_str());
  return swrite_result(s.reply_fd, h.code, result, errno);
}
