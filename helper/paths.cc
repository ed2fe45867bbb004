// SPDX-License-Identifier: MIT
// Path queries and one-step path operations.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "codec.h"
#include "handlers.h"

// Serves the commands that need a single platform call on a path. Each handler reads its fields
// from the channel in wire order, confirms that the request was complete before touching the file
// system, then replies with the call's result and errno. A false return ends the helper.
bool handle_stat(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const std::string path = in.string();
  if (!in.complete()) return false;
  // Zero-filled first, so a failed query sends no leftover memory.
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // Cleared so that a success cannot report an earlier call's error.
  errno = 0;
  int result = h.code == zfa::REQ_STAT ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  return swrite_result(s.channel, h.code, result, errno, &st, sizeof st);
}

bool handle_readlink(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const std::string path = in.string();
  if (!in.complete()) return false;
  errno = 0;
  auto result = static_cast<int32_t>(
      readlink(path.c_str(), reinterpret_cast<char*>(s.filebuf.get()), kFilebufSize));
  int error = errno;
  // A failure returns -1, so the count is 0 and no bytes follow; a link to "/tmp" gives result 4,
  // count 4 and 4 bytes without a terminating zero.
  uint32_t k = result > 0 ? static_cast<uint32_t>(result) : 0;
  return swrite_result(s.channel, h.code, result, error, &k, 4, s.filebuf.get(),
                       static_cast<int32_t>(k));
}

bool handle_link(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const std::string first = in.string();
  const std::string second = in.string();
  if (!in.complete()) return false;
  errno = 0;
  // For a symbolic link the first field is stored as its content and need not exist.
  int result = h.code == zfa::REQ_LINK ? link(first.c_str(), second.c_str())
                                       : symlink(first.c_str(), second.c_str());
  return swrite_result(s.channel, h.code, result, errno);
}

bool handle_chmod(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const uint16_t mode = in.u16();
  const std::string path = in.string();
  if (!in.complete()) return false;
  errno = 0;
  int result = chmod(path.c_str(), static_cast<mode_t>(mode));
  return swrite_result(s.channel, h.code, result, errno);
}

bool handle_rename(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  // Separate statements fix the order of the two reads; as arguments of one call it would be
  // unspecified.
  const std::string old_path = in.string();
  const std::string new_path = in.string();
  if (!in.complete()) return false;
  errno = 0;
  int result = rename(old_path.c_str(), new_path.c_str());
  return swrite_result(s.channel, h.code, result, errno);
}
