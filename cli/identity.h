// SPDX-License-Identifier: MIT
// USER[:GROUP] to the ids that REQ_SET_IDENTITY carries, refusing what it cannot carry exactly.
#pragma once

#include <cstdint>
#include <string>

namespace zfa::cli {

struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The library's resolve_identity(): names or decimal ids (0 ... 4294967294), the group by
// default the user's login group, user or group 0 refused unless zfa runs as it. False with the
// reason in `why`.
bool resolve_identity(const std::string& text, Identity& id, std::string& why);

}  // namespace zfa::cli
