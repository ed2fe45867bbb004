// SPDX-License-Identifier: MIT
// Identities by name: USER[:GROUP] resolved through the user and group databases, refused where
// the request could not carry it exactly, and the helper's ids afterwards.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

// The account every Debian system has, with its own group.
struct Nobody {
  uint32_t uid = 0, gid = 0;
  bool found = false;
  Nobody() {
    if (const passwd* pw = getpwnam("nobody")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      found = true;
    }
  }
};

TEST(IdentityNames, NamesAndIdsResolveToWhatTheDatabasesSay) {
  Nobody nobody;
  if (!nobody.found) GTEST_SKIP() << "no account named nobody";
  const std::string uid = std::to_string(nobody.uid), gid = std::to_string(nobody.gid);
  struct Case {
    std::string text;
    uint32_t uid, gid;
  };
  const Case cases[] = {
      {"nobody", nobody.uid, nobody.gid},  // the login group
      {"nobody:", nobody.uid, nobody.gid},
      {uid, nobody.uid, nobody.gid},  // an id with an account has its login group too
      {"nobody:" + gid, nobody.uid, nobody.gid},
      {"12345:23456", 12345, 23456},  // ids need no account when both are given
      {"nobody:4294967294", nobody.uid, 4294967294u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Identity id = resolve_identity(c.text);
    EXPECT_EQ(id.uid, c.uid);
    EXPECT_EQ(id.gid, c.gid);
  }
}

TEST(IdentityNames, RefusesWhatTheRequestCannotCarryExactly) {
  for (const char* text :
       {"", ":", ":65534", "12345", "no-such-user-zfa", "nobody:no-such-group-zfa", "4294967295:1",
        "1:4294967295", "4294967296:1", "+65534:1", " 65534:1", "0x10:0x10", "nobody:1:2"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(resolve_identity(text), std::invalid_argument);
  }
  if (getuid() != 0) {
    EXPECT_THROW(resolve_identity("0:1"), std::invalid_argument);
    EXPECT_THROW(resolve_identity("1:0"), std::invalid_argument);
  } else {
    EXPECT_EQ(resolve_identity("root").uid, 0u);
  }
}

unsigned effective_id(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string k;
    unsigned real = 0, effective = 0;
    if (fields >> k >> real >> effective && k == key) return effective;
  }
  return ~0u;
}

TEST(IdentityNames, TheHelperRunsAsTheAccountNamedAndARefusalSendsNothing) {
  ZFA_REQUIRE_ROOT();
  Nobody nobody;
  if (!nobody.found) GTEST_SKIP() << "no account named nobody";
  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  Helper h = start_helper(o);
  int frames = 0;
  h.set_trace([&](Direction, std::string_view) { ++frames; });
  EXPECT_THROW(h.set_identity("no-such-user-zfa"), std::invalid_argument);
  EXPECT_EQ(frames, 0);
  ASSERT_TRUE(h.set_identity("nobody").ok());
  EXPECT_EQ(effective_id(h.pid(), "Uid:"), nobody.uid);
  EXPECT_EQ(effective_id(h.pid(), "Gid:"), nobody.gid);
  ASSERT_TRUE(h.set_identity("root:nogroup").ok());
  EXPECT_EQ(effective_id(h.pid(), "Uid:"), 0u);
  EXPECT_NE(effective_id(h.pid(), "Gid:"), 0u);
}

}  // namespace
}  // namespace zfa::test
