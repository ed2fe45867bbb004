// SPDX-License-Identifier: MIT
// Wire constants of the zel-file-access protocol, shared by the helper and its clients.
//
// Every integer crosses the wire in the host's byte order; platform values (open flags, modes,
// seek origins, error numbers, the status record) cross it raw.
#pragma once

#include <cstdint>

namespace zfa {

// Command codes. A reply repeats the code of its request.
enum Command : uint32_t {
  REQ_ECHO = 0,
  REQ_SET_IDENTITY = 1,
  REQ_MKDIR = 2,
  REQ_MKDIR_PARENTS = 3,
  REQ_LINK = 4,
  REQ_SYMLINK = 5,
  REQ_COPY = 6,
  REQ_STAT = 7,
  REQ_LSTAT = 8,
  REQ_REMOVE = 9,
  REQ_UNLINK = 10,
  REQ_RMDIR = 11,
  REQ_OPENDIR = 12,
  REQ_CLOSEDIR = 13,
  REQ_READDIR = 14,
  REQ_OPEN = 15,
  REQ_CLOSE = 16,
  REQ_READ = 17,
  REQ_WRITE = 18,
  REQ_PREAD = 19,
  REQ_PWRITE = 20,
  REQ_SEEK = 21,
  REQ_FSTAT = 22,
  REQ_READLINK = 23,
  REQ_RMDIR_TREE = 24,
  REQ_TRUNCATE = 25,
  REQ_EXTEND = 26,
  REQ_CHMOD = 27,
  REQ_MKSTEMP = 28,
  REQ_RENAME = 29,
  REQ_LAST = REQ_RENAME,
};

// The commands' names, indexed by code.
inline constexpr const char* kCommandNames[] = {
    "REQ_ECHO",     "REQ_SET_IDENTITY", "REQ_MKDIR",   "REQ_MKDIR_PARENTS", "REQ_LINK",
    "REQ_SYMLINK",  "REQ_COPY",         "REQ_STAT",    "REQ_LSTAT",         "REQ_REMOVE",
    "REQ_UNLINK",   "REQ_RMDIR",        "REQ_OPENDIR", "REQ_CLOSEDIR",      "REQ_READDIR",
    "REQ_OPEN",     "REQ_CLOSE",        "REQ_READ",    "REQ_WRITE",         "REQ_PREAD",
    "REQ_PWRITE",   "REQ_SEEK",         "REQ_FSTAT",   "REQ_READLINK",      "REQ_RMDIR_TREE",
    "REQ_TRUNCATE", "REQ_EXTEND",       "REQ_CHMOD",   "REQ_MKSTEMP",       "REQ_RENAME",
};
static_assert(sizeof(kCommandNames) / sizeof(kCommandNames[0]) == REQ_LAST + 1);

// Opens every request and every reply.
struct RequestHeader {
  uint32_t length;  // payload bytes that follow the header
  uint32_t code;
};
static_assert(sizeof(RequestHeader) == 8);

inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint32_t kStatusSize = 8;            // result and error code
inline constexpr uint32_t kTransferLimit = 10485760;  // bytes moved by one request at most
inline constexpr int kStepTimeoutMs = 10000;  // every step of a request after its first byte

}  // namespace zfa
