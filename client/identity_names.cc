// SPDX-License-Identifier: MIT
// USER[:GROUP] to the ids that REQ_SET_IDENTITY carries, through the reentrant look-ups of the
// user and group databases, refusing what the request cannot carry exactly.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "zfa/client.h"

namespace zfa {

namespace {

// Decimal digits only, at most 4294967294: (uid_t)-1 is no id, and nothing may wrap.
bool parse_id(std::string_view text, uint32_t& id) {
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

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// As a shell would take the name back: in single quotes, a quote inside as '\''.
std::string shell_quoted(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument(why);
}

// One reentrant look-up: `call(buffer, size, result)` as getpwnam_r and its kin take them, with a
// buffer that grows while the entry does not fit. False when no entry has the key.
template <class Entry, class Call>
bool look_up(Call call, Entry& entry, std::vector<char>& buffer, const char* database) {
  long hint = sysconf(database[0] == 'u' ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  constexpr size_t kLargestEntry = 1 << 24;
  for (;;) {
    Entry* found = nullptr;
    int rc = call(&entry, buffer.data(), buffer.size(), &found);
    if (rc == 0) return found != nullptr;
    if (rc == ERANGE && buffer.size() < kLargestEntry) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Name services answer "none" with one of these as well as with 0.
    if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return false;
    throw std::system_error(rc, std::generic_category(),
                            std::string("cannot read the ") + database + " database");
  }
}

}  // namespace

Identity resolve_identity(std::string_view user_and_group) {
  const size_t colon = user_and_group.find(':');
  const std::string user(user_and_group.substr(0, colon));
  const bool group_given = colon != std::string_view::npos && colon + 1 < user_and_group.size();
  const std::string group_text(group_given ? user_and_group.substr(colon + 1) : "");

  Identity id;
  passwd pw{};
  group gr{};
  std::vector<char> buffer;
  bool have_login_group = false;
  gid_t login_group = 0;
  if (all_digits(user)) {
    if (!parse_id(user, id.uid)) refuse("invalid user: " + shell_quoted(user));
    auto by_id = [&](passwd* e, char* b, size_t n, passwd** r) {
      return getpwuid_r(id.uid, e, b, n, r);
    };
    if (look_up(by_id, pw, buffer, "user")) {
      have_login_group = true;
      login_group = pw.pw_gid;
    }
  } else {
    auto by_name = [&](passwd* e, char* b, size_t n, passwd** r) {
      return getpwnam_r(user.c_str(), e, b, n, r);
    };
    if (user.empty() || !look_up(by_name, pw, buffer, "user"))
      refuse("invalid user: " + shell_quoted(user));
    id.uid = pw.pw_uid;
    have_login_group = true;
    login_group = pw.pw_gid;
  }

  if (group_given) {
    auto by_name = [&](group* e, char* b, size_t n, group** r) {
      return getgrnam_r(group_text.c_str(), e, b, n, r);
    };
    if (!all_digits(group_text) && look_up(by_name, gr, buffer, "group")) {
      id.gid = gr.gr_gid;
    } else if (!all_digits(group_text) || !parse_id(group_text, id.gid)) {
      refuse("invalid group: " + shell_quoted(group_text));
    }
  } else if (have_login_group) {
    id.gid = login_group;
  } else {
    refuse("user " + user + " has no account, so no login group: name the group, as in " + user +
           ":GROUP");
  }

  // The helper reads 0 as "the start id", which is this process's own.
  if (id.uid == 0 && getuid() != 0)
    refuse("cannot run as user 0: this process does not run as user 0");
  if (id.gid == 0 && getgid() != 0)
    refuse("cannot run as group 0: this process does not run as group 0");
  return id;
}

Status Helper::set_identity(std::string_view user_and_group) {
  const Identity id = resolve_identity(user_and_group);
  return set_identity(id.uid, id.gid);
}

}  // namespace zfa
