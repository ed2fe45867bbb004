// SPDX-License-Identifier: MIT
#include "identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "cli.h"

namespace zfa::cli {
namespace {

// Decimal digits only, at most 4294967294: (uid_t)-1 is no id, and nothing may wrap.
bool parse_id(const std::string& text, uint32_t& id) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 4294967294u) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool resolve_identity(const std::string& text, Identity& id, std::string& why) {
  const size_t colon = text.find(':');
  const std::string user = text.substr(0, colon);
  const bool group_given = colon != std::string::npos && colon + 1 < text.size();
  const std::string group_text = group_given ? text.substr(colon + 1) : "";

  bool have_login_group = false;
  gid_t login_group = 0;
  if (all_digits(user)) {
    if (!parse_id(user, id.uid)) {
      why = "invalid user: " + quote(user);
      return false;
    }
    if (const passwd* pw = getpwuid(id.uid); pw != nullptr) {
      have_login_group = true;
      login_group = pw->pw_gid;
    }
  } else if (const passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str()); pw != nullptr) {
    id.uid = pw->pw_uid;
    have_login_group = true;
    login_group = pw->pw_gid;
  } else {
    why = "invalid user: " + quote(user);
    return false;
  }

  if (group_given) {
    const group* gr = all_digits(group_text) ? nullptr : getgrnam(group_text.c_str());
    if (gr != nullptr) {
      id.gid = gr->gr_gid;
    } else if (!all_digits(group_text) || !parse_id(group_text, id.gid)) {
      why = "invalid group: " + quote(group_text);
      return false;
    }
  } else if (have_login_group) {
    id.gid = login_group;
  } else {
    why = "user " + user + " has no account, so no login group: name the group, as in " + user +
          ":GROUP";
    return false;
  }

  // The helper reads 0 as "the start id", which is zfa's own.
  if (id.uid == 0 && getuid() != 0) {
    why = "cannot run as user 0: zfa itself does not run as user 0";
    return false;
  }
  if (id.gid == 0 && getgid() != 0) {
    why = "cannot run as group 0: zfa itself does not run as group 0";
    return false;
  }
  return true;
}

}  // namespace zfa::cli
