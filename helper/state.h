// SPDX-License-Identifier: MIT
// The helper's one process-wide state.
#pragma once

#include <dirent.h>
#include <sys/types.h>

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

// The two descriptors and what the codec keeps about them.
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

struct FreeBuffer {
  void operator()(unsigned char* p) const { std::free(p); }
};
using TransferBuffer = std::unique_ptr<unsigned char[], FreeBuffer>;

// Transfer buffer for file data and link targets. Taken zero-filled from the system, so its pages
// cost nothing until a command moves data through them; empty when it cannot be had.
inline TransferBuffer make_transfer_buffer() {
  return TransferBuffer(static_cast<unsigned char*>(std::calloc(kFilebufSize, 1)));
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
