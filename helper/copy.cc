// SPDX-License-Identifier: MIT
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
#include "outcome.h"

namespace {

Outcome failure(int error) {
  return {-1, error};
}

constexpr Outcome kDone{0, 0};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Both ends are opened with O_NONBLOCK, so that a FIFO cannot hold open() until a peer comes,
// and are put back into blocking mode once their type is known, so that a device is read and
// written as it always was.
Outcome clear_nonblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return failure(errno);
  const Outcome set{fcntl(fd, F_SETFL, flags & ~O_NONBLOCK), errno};
  return set.result == 0 ? kDone : failure(set.error);
}

bool is_fifo(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// What the open gave: the source itself or a FIFO is refused, the descriptor goes back to blocking
// mode, and a file that was there is emptied.
Outcome prepare_destination(int dst, const struct stat& source) {
  struct stat st;
  if (fstat(dst, &st) != 0) return failure(errno);
  if (same_file(st, source) || S_ISFIFO(st.st_mode)) return failure(EINVAL);
  const Outcome blocking = clear_nonblock(dst);
  if (blocking.result != 0) return blocking;
  // An empty file (one that this open has just created, or that the parent created exclusively
  // and names by its descriptor) is left untruncated: some file systems take a truncation to 0 as
  // a rewrite in place and flush the new content when the file is closed (ext4 does), which
  // would make every copy pay for the write-back.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return kDone;
  const Outcome emptied{ftruncate(dst, 0), errno};
  return emptied.result == 0 ? kDone : failure(emptied.error);
}

// Opens the destination, creating it with `mode` when missing, and empties it. A destination
// that is the source itself (by the same path, a link, or swapped in between the two looks) is
// refused with EINVAL before anything is created or truncated, so the copy never empties its own
// source. The truncation therefore comes after the open instead of with O_TRUNC; like O_TRUNC it
// applies to regular files only. A FIFO is refused with EINVAL too: a reader may never come, or
// never read. The outcome's result is the destination's descriptor, or -1 with the error that
// refused it.
Outcome open_destination(const std::string& path, uint16_t mode, const struct stat& source) {
  struct stat st;
  const bool existed = stat(path.c_str(), &st) == 0;
  if (existed && same_file(st, source)) return failure(EINVAL);
  const Outcome opened{
      open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, static_cast<mode_t>(mode)), errno};
  if (opened.result < 0) {
    // A FIFO without a reader refuses a write-only open that does not wait, with ENXIO.
    return failure(opened.error == ENXIO && is_fifo(path) ? EINVAL : opened.error);
  }
  const Outcome ready = prepare_destination(opened.result, source);
  if (ready.result == 0) return Outcome{opened.result, 0};
  close(opened.result);
  return ready;
}

// Writes the first n bytes of the buffer, completing short writes.
Outcome write_chunk(int dst, const unsigned char* buf, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t k = write(dst, buf + done, n - done);
    const int error = errno;
    if (k < 0) return failure(error);
    if (k == 0) return failure(EIO);  // no progress: repeating the write could go on for ever
    done += static_cast<size_t>(k);
  }
  return kDone;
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

// Chunks through the buffer until a read returns the end of the file (0) or fails (-1).
Outcome copy_contents(int src, int dst, unsigned char* buf) {
  struct stat from, to;
  size_t chunk = kCachedChunk;
  const int saved = errno;  // a clean copy answers the error number as the copy found it
  if (fstat(src, &from) == 0 && fstat(dst, &to) == 0) {
    if (S_ISREG(from.st_mode) && S_ISREG(to.st_mode)) copy_in_kernel(src, dst);
    chunk = chunk_for(from, to);
  }
  errno = saved;
  for (;;) {
    const ssize_t n = read(src, buf, chunk);
    const Outcome got{static_cast<int32_t>(n), errno};
    if (n <= 0) return got;
    const Outcome written = write_chunk(dst, buf, static_cast<size_t>(n));
    if (written.result != 0) return written;
  }
}

// Everything after the source is open: its checks, the destination, the bytes.
Outcome copy_from(int src, const std::string& destination, uint16_t mode, unsigned char* buf) {
  struct stat st;
  if (fstat(src, &st) != 0) return failure(errno);
  // A directory opens for reading but can never be read: refuse it before the destination is
  // created or truncated.
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  // Its writer may never come, or never close.
  if (S_ISFIFO(st.st_mode)) return failure(EINVAL);
  const Outcome blocking = clear_nonblock(src);
  if (blocking.result != 0) return blocking;
  const Outcome opened = open_destination(destination, mode, st);
  if (opened.result < 0) return opened;
  errno = 0;  // a clean copy answers 0, whatever the look at the destination path left
  const Outcome copied = copy_contents(src, opened.result, buf);
  close(opened.result);
  return copied;
}

Outcome copy_file(const std::string& source, const std::string& destination, uint16_t mode,
                  unsigned char* buf) {
  const Outcome opened{open(source.c_str(), O_RDONLY | O_NONBLOCK), errno};
  if (opened.result < 0) return failure(opened.error);
  const Outcome copied = copy_from(opened.result, destination, mode, buf);
  close(opened.result);
  return copied;
}

}  // namespace

bool handle_copy(HelperState& s, const RequestHeader& h) {
  FieldReader in(s.channel, h.length);
  const uint16_t mode = in.u16();
  const std::string source = in.string();
  const std::string destination = in.string();
  if (!in.complete()) return false;
  errno = 0;
  const Outcome copied = copy_file(source, destination, mode, s.filebuf.get());
  return swrite_result(s.channel, h.code, copied.result, copied.error);
}
