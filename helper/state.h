// SPDX-License-Identifier: MIT
// The helper's one process-wide state.
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zfa/protocol.h"

using zfa::RequestHeader;

inline constexpr uint32_t kFilebufSize = zfa::kTransferLimit;  // 0xa00000

// How reply steps reach the reply descriptor without waiting in the kernel: the 10-second limit
// on a step holds only if every wait happens in poll.
enum class SinkKind : uint8_t {
  unknown,    // not looked at yet
  nowait,     // pipe or socket: a per-call no-wait write takes exactly the room there is
  bounded,    // pipe or socket without that flag: poll promises room for PIPE_BUF bytes
  own,        // character device: written through a non-blocking description of the helper's own
  one_byte,   // character device that cannot be reopened: one byte per step after poll
  unbounded,  // regular file or block device: never waits for a reader
};

// The two descriptors and what the transport and the codec keep about them.
struct Channel {
  int request_fd = -1;
  int reply_fd = -1;
  // True while no byte of the current request has arrived: the wait for it has no limit.
  bool sread_start = true;
  // Whether request reads are tried first with the per-call no-wait flag (a pipe or a socket that
  // takes it), once the request descriptor has been looked at.
  bool request_looked_at = false;
  bool request_nowait = false;
  SinkKind reply_kind = SinkKind::unknown;
  int reply_write_fd = -1;  // reply_fd, or a description of its device that the helper opened
  // The request being served: the payload length that its header announced, the payload bytes
  // read since the header, and whether one of its fields could not be read. The reply writers
  // and the loop test them (codec.h: request_read_exactly).
  uint32_t payload_announced = 0;
  uint64_t payload_read = 0;
  bool field_failed = false;
};

// A read's data goes this far into the transfer buffer: a counted reply's header, status and
// count (20 bytes) come before it on the wire, so its bytes then lie at the same place within a
// page as they land in the reply pipe, whose pages they fill after those 20 bytes when the reply
// is a whole number of pages. A copy between two buffers that lie differently within their
// cache lines took twice as long (1,490 against 3,580 MiB/s for 256 KiB replies into a pipe).
inline constexpr size_t kReadDataOffset = 20;
// What is mapped: the buffer and room for that offset.
inline constexpr size_t kFilebufMapped = kFilebufSize + 64;

// The transfer buffer starts on a page boundary. A reply's data is copied from it into the reply
// pipe page by page; a buffer that starts 16 bytes into a page (as a plain allocation does) makes
// every such copy span one page more, and cost reads about a quarter of their speed. It is taken
// from the system as untouched pages: they cost nothing until a command moves data through them,
// so a session of status queries never commits the 10 MiB.
struct ReleaseBuffer {
  void operator()(unsigned char* p) const {
#ifdef MAP_ANONYMOUS
    munmap(p, kFilebufMapped);
#else
    std::free(p);
#endif
  }
};
using TransferBuffer = std::unique_ptr<unsigned char[], ReleaseBuffer>;

// Empty when the buffer cannot be had.
inline TransferBuffer make_transfer_buffer() {
#ifdef MAP_ANONYMOUS
  void* p =
      mmap(nullptr, kFilebufMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return TransferBuffer();
#else
  // Without anonymous mappings: page-aligned all the same; a large allocation is commonly mapped
  // fresh by the C library, untouched until used.
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(sysconf(_SC_PAGESIZE)), kFilebufMapped) != 0)
    return TransferBuffer();
#endif
  return TransferBuffer(static_cast<unsigned char*>(p));
}

struct HelperState {
  Channel channel;
  uid_t start_uid = 0;
  gid_t start_gid = 0;
  std::vector<gid_t> start_groups;  // supplementary groups the helper was started with
  bool start_groups_replaced = false;
  int current_fd = -1;
  DIR* current_dir = nullptr;
  TransferBuffer filebuf = make_transfer_buffer();
};

// A handler reads the rest of its request, acts and replies. It returns false when the
// conversation has failed (malformed request or unwritable reply): the helper then ends with 255.
using HandlerFunction = bool(HelperState&, const RequestHeader&);
