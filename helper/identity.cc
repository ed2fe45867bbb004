// SPDX-License-Identifier: MIT
// REQ_SET_IDENTITY: every switch starts again from the start identity, then takes the requested
// group and the requested user, in that order. The supplementary groups follow the user: a
// switched user holds its own account's groups, never the starter's.
#include "identity.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "codec.h"
#include "handlers.h"

void save_start_groups(HelperState& s) {
  int n = getgroups(0, nullptr);
  if (n <= 0) return;
  s.start_groups.resize(static_cast<size_t>(n));
  n = getgroups(n, s.start_groups.data());
  s.start_groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

namespace {

// The groups that the account with this uid holds at login (its primary group and the groups that
// list it), plus the effective group, each once; the effective group alone when no account has
// the uid. The databases may read files and load modules, as every login program's look-up does.
std::vector<gid_t> account_groups(uid_t uid) {
  const gid_t effective = getegid();
  const passwd* pw = getpwuid(uid);
  if (pw == nullptr) return {effective};
  std::vector<gid_t> groups(16);
  for (;;) {
    int got = static_cast<int>(groups.size());
#ifdef __APPLE__
    int rc = getgrouplist(pw->pw_name, static_cast<int>(pw->pw_gid),
                          reinterpret_cast<int*>(groups.data()), &got);
#else
    int rc = getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &got);
#endif
    if (rc >= 0) {
      groups.resize(static_cast<size_t>(got));
      break;
    }
    groups.resize(got > static_cast<int>(groups.size()) ? static_cast<size_t>(got)
                                                        : 2 * groups.size());
  }
  if (std::find(groups.begin(), groups.end(), effective) == groups.end())
    groups.push_back(effective);
  return groups;
}

int set_groups(const std::vector<gid_t>& groups) {
#ifdef __APPLE__
  return setgroups(static_cast<int>(groups.size()), groups.data());
#else
  return setgroups(groups.size(), groups.data());
#endif
}

// Back to the start user, the start group and the start groups. Setting groups needs the start
// user's privilege, so the user comes back first.
bool return_to_start(HelperState& s) {
  if (seteuid(s.start_uid) != 0) return false;
  if (setegid(s.start_gid) != 0) return false;
  if (s.start_groups_replaced) {
    if (set_groups(s.start_groups) != 0) return false;
    s.start_groups_replaced = false;
  }
  return true;
}

// The user step: the user's groups first (while the privilege to set them is still held), then
// the effective user. A failure leaves the start user and the start groups in force.
int switch_user(HelperState& s, uid_t uid) {
  std::vector<gid_t> groups = account_groups(uid);
  errno = 0;  // the group database may leave an error behind even when it finds the account
  if (set_groups(groups) != 0) return -1;
  s.start_groups_replaced = true;
  if (seteuid(uid) == 0) return 0;
  int saved = errno;
  if (set_groups(s.start_groups) == 0) s.start_groups_replaced = false;
  errno = saved;
  return -1;
}

}  // namespace

bool handle_set_identity(HelperState& s, const RequestHeader& h) {
  // The whole length is tested before anything is read.
  if (h.length != 8) return false;
  FieldReader in(s.channel, h.length);
  const uint32_t uid = in.u32();
  const uint32_t gid = in.u32();
  if (!in.complete()) return false;
  errno = 0;
  int result = 0;
  if (!return_to_start(s)) {
    result = -1;  // neither step is made on top of an identity that did not come back
  } else {
    if (gid != 0 && gid != s.start_gid) {
      errno = 0;
      result = setegid(gid);
    }
    if (result == 0 && uid != 0 && uid != s.start_uid) result = switch_user(s, uid);
  }
  return swrite_result(s.channel, h.code, result, errno);
}
