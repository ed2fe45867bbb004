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
#include "owned.h"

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
// mode, and a regular file with content is emptied. An empty one is left untruncated, whether this
// open created it or it was there (a file just created by another request, named through
// /proc/self/fd, is one): some file systems take a truncation to 0 as a rewrite in place and flush
// the new content when the file is closed (ext4 does), which would make every such copy pay for
// the write-back.
Outcome prepare_destination(int dst, const struct stat& source) {
  struct stat st;
  if (fstat(dst, &st) != 0) return failure(errno);
  if (same_file(st, source) || S_ISFIFO(st.st_mode)) return failure(EINVAL);
  const Outcome blocking = clear_nonblock(dst);
  if (blocking.result != 0) return blocking;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return kDone;
  const Outcome emptied{ftruncate(dst, 0), errno};
  return emptied.result == 0 ? kDone : failure(emptied.error);
}

// An open that may have failed: the descriptor, or the error that refused it.
struct Opened {
  OwnedFd fd;
  int error = 0;
};

// Opens the destination, creating it with `mode` when missing, and empties it. A destination
// that is the source itself (by the same path, a link, or swapped in between the two looks) is
// refused with EINVAL before anything is created or truncated, so the copy never empties its own
// source; the first look answers so even where the destination may not be opened. The truncation
// therefore comes after the open instead of with O_TRUNC; like O_TRUNC it applies to regular
// files only. A FIFO is refused with EINVAL too: a reader may never come, or never read.
Opened open_destination(const std::string& path, uint16_t mode, const struct stat& source) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && same_file(st, source)) return Opened{OwnedFd(), EINVAL};
  OwnedFd dst(open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, static_cast<mode_t>(mode)));
  const int open_error = errno;
  if (!dst) {
    // A FIFO without a reader refuses a write-only open that does not wait, with ENXIO.
    return Opened{OwnedFd(), open_error == ENXIO && is_fifo(path) ? EINVAL : open_error};
  }
  const Outcome ready = prepare_destination(dst.get(), source);
  if (ready.result != 0) return Opened{OwnedFd(), ready.error};
  return Opened{std::move(dst), 0};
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

// How much one step of a copy moves at most: far more than any file, short of the largest size.
constexpr off_t kNoLimit = off_t{1} << 62;

#if defined(__linux__)
constexpr size_t kKernelChunk = size_t{1} << 30;

size_t kernel_step(off_t left) {
  return left < static_cast<off_t>(kKernelChunk) ? static_cast<size_t>(left) : kKernelChunk;
}

// Moves up to `length` bytes from one regular file to another inside the kernel, from the offsets
// where they stand, without passing them through filebuf, for as long as the kernel takes the
// pair: copy_file_range within a file system, and sendfile where copy_file_range refuses (across
// file systems it answers EXDEV). It stops at the first call that copies nothing: a refusal (this
// kind of file system or file, a failing read or write) or what it takes for the end. Either way
// the read/write loop goes on from the offsets reached, so the end, and every failure, is seen
// and answered by the loop's own calls. Returns the count moved.
off_t copy_in_kernel(int src, int dst, off_t length) {
  off_t moved = 0;
  ssize_t n = 0;
  while (moved < length &&
         (n = copy_file_range(src, nullptr, dst, nullptr, kernel_step(length - moved), 0)) > 0)
    moved += n;
  if (n < 0) {
    while (moved < length && (n = sendfile(dst, src, nullptr, kernel_step(length - moved))) > 0)
      moved += n;
  }
  return moved;
}
#else
off_t copy_in_kernel(int, int, off_t) {
  return 0;
}
#endif

// Moves up to `length` bytes through the buffer from where both offsets stand. Returns kDone
// after `length` bytes, or the outcome of the read that returned the end of the file (0) or
// failed (-1), or of the write that failed.
Outcome copy_through_buffer(int src, int dst, unsigned char* buf, size_t chunk, off_t length) {
  for (off_t moved = 0; moved < length;) {
    const size_t want = length - moved < static_cast<off_t>(chunk) ? length - moved : chunk;
    const ssize_t n = read(src, buf, want);
    const Outcome got{static_cast<int32_t>(n), errno};
    if (n <= 0) return got;
    const Outcome written = write_chunk(dst, buf, static_cast<size_t>(n));
    if (written.result != 0) return written;
    moved += n;
  }
  return kDone;
}

bool same_offset(int src, int dst, off_t at) {
  return lseek(src, at, SEEK_SET) == at && lseek(dst, at, SEEK_SET) == at;
}

#if defined(SEEK_DATA) && defined(SEEK_HOLE)
// Copies the bytes from `from` to `to` of the source to the same offsets of the destination.
// True when all of them went.
bool copy_segment(int src, int dst, unsigned char* buf, size_t chunk, off_t from, off_t to) {
  if (!same_offset(src, dst, from)) return false;
  const off_t moved = copy_in_kernel(src, dst, to - from);
  if (moved < to - from && copy_through_buffer(src, dst, buf, chunk, to - from - moved).result != 0)
    return false;
  return lseek(src, 0, SEEK_CUR) == to;  // not short of it at an early end of the file
}

// Copies a source with holes without filling them: each of its data segments goes to the same
// offset of the destination, the holes are left unwritten, and the length comes last, so that a
// hole at the end stays one too. The destination then takes no more blocks than the source. Stops
// where the platform cannot tell holes from data, where a call fails, or at the end; returns the
// offset up to which the destination holds the source. The rest of the copy goes on from there,
// and its own calls meet a failure again and answer it.
off_t copy_data_segments(int src, int dst, unsigned char* buf, size_t chunk) {
  off_t at = 0;
  for (;;) {
    const off_t data = lseek(src, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: no data past `at`, only a hole or the end
    const off_t hole = lseek(src, data, SEEK_HOLE);
    if (hole <= data) return at;
    if (!copy_segment(src, dst, buf, chunk, data, hole)) return at;
    at = hole;
  }
  if (errno != ENXIO) return at;
  const off_t end = lseek(src, 0, SEEK_END);
  if (end > at && ftruncate(dst, end) == 0) return end;
  return at;
}

// Whether the source has fewer blocks than its length needs, so that it has holes to keep. The
// status record counts blocks in units of 512 bytes.
bool has_holes(const struct stat& st) {
  return st.st_size > 0 && st.st_blocks * 512 < st.st_size;
}
#endif

// Copies what the kernel can copy of a regular file, or a source's data segments around its
// holes, and leaves both offsets where the read/write loop is to go on. Fails only when the
// offsets cannot be set.
Outcome copy_regular_file(int src, int dst, const struct stat& from, unsigned char* buf,
                          size_t chunk) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  if (has_holes(from)) {
    return same_offset(src, dst, copy_data_segments(src, dst, buf, chunk)) ? kDone : failure(errno);
  }
#else
  (void)from, (void)buf, (void)chunk;
#endif
  copy_in_kernel(src, dst, kNoLimit);
  return kDone;
}

// Copies until a read returns the end of the file (0) or fails (-1), or a write fails.
Outcome copy_contents(int src, int dst, unsigned char* buf) {
  struct stat from, to;
  size_t chunk = kCachedChunk;
  const int saved = errno;  // a clean copy answers the error number as the copy found it
  if (fstat(src, &from) == 0 && fstat(dst, &to) == 0) {
    chunk = chunk_for(from, to);
    if (S_ISREG(from.st_mode) && S_ISREG(to.st_mode)) {
      const Outcome placed = copy_regular_file(src, dst, from, buf, chunk);
      if (placed.result != 0) return placed;
    }
  }
  errno = saved;
  return copy_through_buffer(src, dst, buf, chunk, kNoLimit);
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
  const Opened dst = open_destination(destination, mode, st);
  if (!dst.fd) return failure(dst.error);
  errno = 0;  // a clean copy answers 0, whatever the look at the destination path left
  return copy_contents(src, dst.fd.get(), buf);
}

Outcome copy_file(const std::string& source, const std::string& destination, uint16_t mode,
                  unsigned char* buf) {
  const OwnedFd src(open(source.c_str(), O_RDONLY | O_NONBLOCK));
  if (!src) return failure(errno);
  return copy_from(src.get(), destination, mode, buf);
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
