// SPDX-License-Identifier: MIT
#include "identity.h"

#include <grp.h>
#include <pwd.h>

#include <map>
#include <stdexcept>
#include <system_error>

#include "zfa/client.h"

namespace zfa::cli {

// The library reports a refusal by throwing; the two exception types caught here become the empty
// result with their text in `why`, and others pass on to the caller.
std::optional<Identity> resolve_identity(const std::string& text, std::string& why) {
  try {
    return zfa::resolve_identity(text);
  } catch (const std::invalid_argument& e) {
    why = e.what();
  } catch (const std::system_error& e) {
    why = e.what();
  }
  return std::nullopt;
}

const std::optional<std::string>& user_name_of(uid_t uid) {
  static std::map<uid_t, std::optional<std::string>> known;
  // An id not seen before gets an empty entry first, so one without a name is remembered too.
  const auto [it, added] = known.try_emplace(uid);
  if (added) {
    const passwd* pw = getpwuid(uid);
    // Copied, since a later getpwuid may overwrite its record.
    if (pw != nullptr) it->second = pw->pw_name;
  }
  return it->second;
}

const std::optional<std::string>& group_name_of(gid_t gid) {
  static std::map<gid_t, std::optional<std::string>> known;
  const auto [it, added] = known.try_emplace(gid);
  if (added) {
    const group* gr = getgrgid(gid);
    if (gr != nullptr) it->second = gr->gr_name;
  }
  // A map's entries stay put as others are added, so earlier references remain valid.
  return it->second;
}

}  // namespace zfa::cli
