// SPDX-License-Identifier: MIT
// The one open directory listing, read one entry name per request.
//
// Names are sent exactly as the directory stream yields them, "." and ".." included, in its
// order. Reaching the end does not close the listing: later reads ask the stream again.
#include <dirent.h>
#include <errno.h>

#include <string>

#include "codec.h"
#include "handlers.h"

bool handle_opendir(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const std::string path = in.string();
  if (!in.complete()) return false;
  // The old listing goes first, whatever the new open does; its outcome is not reported.
  if (s.current_dir != nullptr) closedir(s.current_dir);
  errno = 0;
  s.current_dir = opendir(path.c_str());
  int result = s.current_dir != nullptr ? 0 : -1;
  return swrite_result(s.channel, h.code, result, errno);
}

bool handle_closedir(HelperState& s, const RequestHeader& h) {
  if (!FieldReader(s.channel, h.length).complete()) return false;
  int result = 0;
  errno = 0;
  if (s.current_dir != nullptr) result = closedir(s.current_dir);
  s.current_dir = nullptr;  // closed even when closedir reports a failure
  return swrite_result(s.channel, h.code, result, errno);
}

bool handle_readdir(HelperState& s, const RequestHeader& h) {
  if (!FieldReader(s.channel, h.length).complete()) return false;
  // With no listing the answer is fixed: result 0 and EBADF, in the plain shape.
  if (s.current_dir == nullptr) return swrite_result(s.channel, h.code, 0, EBADF);
  errno = 0;
  const dirent* entry = readdir(s.current_dir);
  int error = errno;
  // The end of the listing and a failed read both answer -1 with an empty name.
  std::string name = entry != nullptr ? entry->d_name : "";
  int result = entry != nullptr ? 0 : -1;
  return swrite_result(s.channel, h.code, result, error, name);
}
