// SPDX-License-Identifier: MIT
// USER[:GROUP] to the ids that REQ_SET_IDENTITY carries, refusing what it cannot carry exactly;
// and ids back to names for the listings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zfa/client.h"

namespace zfa::cli {

// The library's resolve_identity(): names or decimal ids (0 ... 4294967294), the group by
// default the user's login group, user or group 0 refused unless zfa runs as it. Empty with the
// reason in `why`.
std::optional<Identity> resolve_identity(const std::string& text, std::string& why);

// The name of a user or group id, or empty when the names database has none. Each id is looked
// up once per run and kept (a long listing would otherwise read the database once per line);
// the database may change meanwhile, as it may under ls, which keeps its names too.
const std::optional<std::string>& user_name_of(uid_t uid);
const std::optional<std::string>& group_name_of(gid_t gid);

}  // namespace zfa::cli
