// SPDX-License-Identifier: MIT
// The current file: open, make-temporary, close, status, seek and truncate on current_fd.
//
// No handler here checks for a current file itself: current_fd goes to the platform as it is,
// -1 included, and the platform's EBADF is the answer.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "codec.h"
#include "handlers.h"

namespace {

// The file being replaced is closed before the error number is cleared for the new call, so the
// outcome of this close never reaches a reply.
void drop_current_file(HelperState& s) {
  if (s.current_fd != -1) close(s.current_fd);
  s.current_fd = -1;
}

}  // namespace

bool handle_open(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const auto flags = static_cast<int>(in.u32());
  const uint16_t mode = in.u16();
  const std::string path = in.string();
  if (!in.complete()) return false;
  drop_current_file(s);
  errno = 0;
  s.current_fd = open(path.c_str(), flags, static_cast<mode_t>(mode));
  return swrite_result(s.channel, h.code, s.current_fd, errno);
}

bool handle_mkstemp(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const uint16_t mode = in.u16();
  std::string name = in.string();
  if (!in.complete()) return false;
  drop_current_file(s);
  errno = 0;
  int fd = mkstemp(name.data());  // fills in the trailing Xs in place
  s.current_fd = fd;
  // The mode is set through the new descriptor, not by name: by name, someone sharing the
  // directory could swap a symbolic link in and have the mode of its target changed.
  if (fd != -1) fchmod(fd, static_cast<mode_t>(mode));
  // Read after the mode change: a failed change is reported beside the new descriptor.
  int error = errno;
  uint32_t k = static_cast<uint32_t>(name.size());
  return swrite_result(s.channel, h.code, fd, error, &k, 4, name.data(), static_cast<int32_t>(k));
}

bool handle_close(HelperState& s, const RequestHeader& h) {
  if (!FieldReader(s.channel, h.length).complete()) return false;
  errno = 0;
  int result = close(s.current_fd);
  s.current_fd = -1;
  return swrite_result(s.channel, h.code, result, errno);
}

bool handle_fstat(HelperState& s, const RequestHeader& h) {
  if (!FieldReader(s.channel, h.length).complete()) return false;
  // Zero-filled first, so a failed call sends no leftover memory.
  struct stat st;
  std::memset(&st, 0, sizeof st);
  errno = 0;
  int result = fstat(s.current_fd, &st);
  return swrite_result(s.channel, h.code, result, errno, &st, sizeof st);
}

bool handle_seek(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const auto offset = static_cast<int64_t>(in.u64());
  const auto whence = static_cast<int>(in.u32());
  if (!in.complete()) return false;
  errno = 0;
  int64_t position = lseek(s.current_fd, static_cast<off_t>(offset), whence);
  // The block is exact; the result field carries only the low 32 bits.
  auto low_bits = static_cast<int32_t>(static_cast<uint32_t>(position));
  return swrite_result(s.channel, h.code, low_bits, errno, &position, sizeof position);
}

bool handle_truncate(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const auto length = static_cast<int64_t>(in.u64());
  if (!in.complete()) return false;
  errno = 0;
  int result = ftruncate(s.current_fd, static_cast<off_t>(length));
  return swrite_result(s.channel, h.code, result, errno);
}
