// Whole-file copy with descriptors of its own: current_fd and the listing are left alone.
//
// The reply carries the result and error recorded where the copy ended, not the error number
// left by the closes that follow.
#include <errno.h>
#include <fcntl.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "codec.h"
#include "handlers.h"

namespace {

struct Outcome {
  int32_t result;
  int32_t error;
};

Outcome failure(int error) {
  return {-1, error};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Both ends are opened with O_NONBLOCK, so that a FIFO cannot hold open() until a peer comes,
// and are put back into blocking mode once their type is known, so that a device is read and
// written as it always was.
bool clear_nonblock(int fd, Outcome& outcome) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    outcome = failure(errno);
    return false;
  }
  return true;
}

bool is_fifo(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Opens the destination, creating it with `mode` when missing, and empties it. A destination
// that is the source itself (by the same path, a link, or swapped in between the two looks) is
// refused with EINVAL before anything is created or truncated, so the copy never empties its own
// source. The truncation therefore comes after the open instead of with O_TRUNC; like O_TRUNC it
// applies to regular files only. A FIFO is refused with EINVAL too: a reader may never come, or
// never read.
bool open_destination(const std::string& path, uint16_t mode, const struct stat& source, int& dst,
                      Outcome& outcome) {
  struct stat st;
  const bool existed = stat(path.c_str(), &st) == 0;
  if (existed && same_file(st, source)) {
    outcome = failure(EINVAL);
    return false;
  }
  dst = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, static_cast<mode_t>(mode));
  if (dst < 0) {
    // A FIFO without a reader refuses a write-only open that does not wait, with ENXIO.
    const int error = errno;
    outcome = failure(error == ENXIO && is_fifo(path) ? EINVAL : error);
    return false;
  }
  if (fstat(dst, &st) != 0) {
    outcome = failure(errno);
    return false;
  }
  if (same_file(st, source) || S_ISFIFO(st.st_mode)) {
    outcome = failure(EINVAL);
    return false;
  }
  if (!clear_nonblock(dst, outcome)) return false;
  // A file that this open has just created is empty already and is left untruncated, as O_TRUNC
  // would leave it: some file systems take a truncation to 0 as a rewrite in place and flush the
  // new content when the file is closed (ext4 does), which would make every copy pay for the
  // write-back.
  const bool fresh = !existed && st.st_size == 0;
  if (S_ISREG(st.st_mode) && !fresh && ftruncate(dst, 0) != 0) {
    outcome = failure(errno);
    return false;
  }
  return true;
}

// Writes the first n bytes of filebuf, completing short writes.
bool write_chunk(int dst, size_t n, Outcome& outcome) {
  for (size_t done = 0; done < n;) {
    ssize_t k = write(dst, filebuf + done, n - done);
    if (k < 0) {
      outcome = failure(errno);
      return false;
    }
    if (k == 0) {  // no progress: repeating the write could go on for ever
      outcome = failure(EIO);
      return false;
    }
    done += static_cast<size_t>(k);
  }
  return true;
}

// The read/write loop moves chunks that stay in the processor's cache: a read of 10 MiB and its
// write would walk 10 MiB of filebuf twice, more than the cache holds, and copied a file across
// file systems at 0.6 to 0.9 times the speed of cp. A file system that asks for larger blocks
// gets them.
constexpr size_t kCachedChunk = size_t{256} << 10;

size_t chunk_for(const struct stat& a, const struct stat& b) {
  size_t chunk = kCachedChunk;
  for (blksize_t blksize : {a.st_blksize, b.st_blksize}) {
    if (blksize > 0 && static_cast<size_t>(blksize) > chunk) chunk = static_cast<size_t>(blksize);
  }
  return chunk < kFilebufSize ? chunk : kFilebufSize;
}

#if defined(__linux__)
constexpr size_t kKernelChunk = size_t{1} << 30;

// Moves the bytes from one regular file to another inside the kernel, without passing them
// through filebuf, for as long as the kernel takes the pair: copy_file_range within a file
// system, and sendfile where copy_file_range refuses (across file systems it answers EXDEV). It
// stops at the first call that copies nothing: a refusal (this kind of file system or file, a
// failing read or write) or what it takes for the end. Either way the read/write loop goes on
// from the offsets reached, so the end, and every failure, is seen and answered by the loop's
// own calls.
void copy_in_kernel(int src, int dst) {
  ssize_t n;
  while ((n = copy_file_range(src, nullptr, dst, nullptr, kKernelChunk, 0)) > 0) {
  }
  if (n < 0) {
    while (sendfile(dst, src, nullptr, kKernelChunk) > 0) {
    }
  }
}
#else
void copy_in_kernel(int, int) {}
#endif

// Chunks through filebuf until a read returns the end of the file (0) or fails (-1).
Outcome copy_contents(int src, int dst) {
  struct stat from, to;
  size_t chunk = kCachedChunk;
  const int saved = errno;  // a clean copy answers the error number as the copy found it
  if (fstat(src, &from) == 0 && fstat(dst, &to) == 0) {
    if (S_ISREG(from.st_mode) && S_ISREG(to.st_mode)) copy_in_kernel(src, dst);
    chunk = chunk_for(from, to);
  }
  errno = saved;
  for (;;) {
    ssize_t n = read(src, filebuf, chunk);
    if (n <= 0) return {static_cast<int32_t>(n), errno};
    Outcome outcome;
    if (!write_chunk(dst, static_cast<size_t>(n), outcome)) return outcome;
  }
}

Outcome copy_file(const std::string& source, const std::string& destination, uint16_t mode) {
  int src = open(source.c_str(), O_RDONLY | O_NONBLOCK);
  if (src < 0) return failure(errno);
  Outcome outcome{0, 0};
  int dst = -1;
  struct stat st;
  if (fstat(src, &st) != 0) {
    outcome = failure(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // A directory opens for reading but can never be read: refuse it before the destination is
    // created or truncated.
    outcome = failure(EISDIR);
  } else if (S_ISFIFO(st.st_mode)) {
    // Its writer may never come, or never close.
    outcome = failure(EINVAL);
  } else if (clear_nonblock(src, outcome) &&
             open_destination(destination, mode, st, dst, outcome)) {
    errno = 0;  // a clean copy answers 0, whatever the look at the destination path left
    outcome = copy_contents(src, dst);
  }
  if (dst >= 0) close(dst);
  close(src);
  return outcome;
}

}  // namespace

bool handle_copy(HelperState& s, const RequestHeader& h) {
  uint32_t budget = h.length;
  uint16_t mode;
  std::string source, destination;
  if (!sread_fixed(s.request_fd, &mode, 2, budget) || !sread_string(s.request_fd, source, budget) ||
      !sread_string(s.request_fd, destination, budget) || budget != 0) {
    return false;
  }
  errno = 0;
  Outcome outcome = copy_file(source, destination, mode);
  return swrite_result(s.reply_fd, h.code, outcome.result, outcome.error);
}
