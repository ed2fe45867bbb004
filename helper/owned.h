// SPDX-License-Identifier: MIT
// Owners for what a handler opens within one request: a descriptor and a directory stream, each
// closed when its owner goes, on every way out of the handler. The helper is a long-lived root
// process: one early return that forgot a close would leak until it could open nothing more.
// Their close outcomes are never reported, so closing never touches a reply's error number.
//
// The current file and the open listing are the helper's state, kept from request to request as
// the protocol says; they have no owner here.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <utility>

// Closes without leaving the close's error number behind.
inline void close_quietly(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close_quietly(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class OwnedDir {
 public:
  OwnedDir() = default;
  explicit OwnedDir(DIR* dir) : dir_(dir) {}
  OwnedDir(OwnedDir&& other) noexcept : dir_(other.release()) {}
  OwnedDir& operator=(OwnedDir&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  ~OwnedDir() { reset(); }

  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }
  explicit operator bool() const { return dir_ != nullptr; }
  DIR* release() { return std::exchange(dir_, nullptr); }
  void reset(DIR* dir = nullptr) {
    if (dir_ != nullptr) {
      const int saved = errno;
      ::closedir(dir_);
      errno = saved;
    }
    dir_ = dir;
  }

 private:
  DIR* dir_ = nullptr;
};

// A stream over an open directory descriptor. The stream takes the descriptor over only when it
// can be made; otherwise the descriptor stays with its owner and errno says why.
inline OwnedDir stream_of(OwnedFd& fd) {
  OwnedDir dir(::fdopendir(fd.get()));
  if (dir) fd.release();
  return dir;
}
