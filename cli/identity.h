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

// Resolves names or decimal ids (0 ... 4294967294). The group defaults to the user's login
// group, which a uid without an account does not have. An id of 0 asks the helper for its start
// id, so user or group 0 is refused unless zfa runs as it. False with the reason in `why`.
bool resolve_identity(const std::string& text, Identity& id, std::string& why);

}  // namespace zfa::cli
