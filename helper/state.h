// The helper's one process-wide state.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "zfa/protocol.h"

using zfa::RequestHeader;

inline constexpr uint32_t kFilebufSize = zfa::kTransferLimit;  // 0xa00000

struct HelperState {
  int request_fd = -1;
  int reply_fd = -1;
  uid_t start_uid = 0;
  gid_t start_gid = 0;
  std::vector<gid_t> start_groups;  // supplementary groups the helper was started with
  bool start_groups_replaced = false;
  int current_fd = -1;
  DIR* current_dir = nullptr;
};

// Transfer buffer for file data and link targets. It lives in zero-filled static storage, so its
// pages cost nothing until a command moves data through them.
extern unsigned char filebuf[kFilebufSize];

// A handler reads the rest of its request, acts and replies. It returns false when the
// conversation has failed (malformed request or unwritable reply): the helper then ends with 255.
using HandlerFunction = bool(HelperState&, const RequestHeader&);
