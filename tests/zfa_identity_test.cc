// SPDX-License-Identifier: MIT
// zfa --as: the command runs as exactly the user and group asked for, or not at all.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// A directory anyone may write in, and a root:root 0640 file beside it.
struct Fixture {
  TempDir dir;
  std::string open = dir / "open";
  std::string secret = dir / "secret";
  Fixture() {
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    write_file(secret, "root only\n");
    ::chmod(secret.c_str(), 0640);
  }
};

TEST(ZfaIdentity, RefusesWhatItCannotSwitchToExactlyBeforeStarting) {
  ZFA_REQUIRE_ROOT();
  Fixture f;
  const std::string made = f.open + "/made";
  // A uid without an account has no group to default to; ids that do not fit 32 bits or are
  // (uid_t)-1, signs, blanks and names that nobody has are refused as they stand.
  for (const char* as :
       {"12345", "", ":", ":65534", "no-such-user-zfa", "65534:no-such-group-zfa", "4294967296",
        "-4294967296", "4294967296:4294967296", "+65534", "65534:+65534", "4294967295:1",
        "1:4294967295", " 65534", "0x10:0x10", "65534:65534:1"}) {
    SCOPED_TRACE(std::string("--as '") + as + "'");
    ZfaRun r = run_zfa({"--as", as, "mkdir", made});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("zfa: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Try 'zfa --help'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(made));
  }
}

TEST(ZfaIdentity, EndsWithExactlyTheUserAndGroupAskedFor) {
  ZFA_REQUIRE_ROOT();
  Fixture f;
  // The root group must not come along: neither as the effective group nor as a supplementary
  // one that zfa was started with.
  auto with_root_group = [] {
    const gid_t root_group = 0;
    if (setgroups(1, &root_group) != 0) _exit(126);
  };
  for (const char* as : {"12345:12345", "nobody", "65534:", "65534:nogroup"}) {
    SCOPED_TRACE(as);
    ZfaRun r = run_zfa({"--as", as, "cat", f.secret}, "", with_root_group);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zfa: " + f.secret + ": Permission denied\n");
  }
  struct {
    std::string as;
    uid_t uid;
    gid_t gid;
  } const cases[] = {{"4294967294:4294967294", 4294967294u, 4294967294u},
                     {"nobody", 65534, 65534},
                     {"65534:12345", 65534, 12345}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as);
    const std::string made = f.open + "/" + std::to_string(c.uid) + "-" + std::to_string(c.gid);
    ZfaRun r = run_zfa({"--as", c.as, "mkdir", made});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
  }
}

TEST(ZfaIdentity, AnUnprivilegedUserCannotBecomeRootOrAnyoneElse) {
  ZFA_REQUIRE_ROOT();
  Fixture f;
  auto as_nobody = [] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
  };
  // Copies of zfa, its library and the helper that nobody can reach, wherever the build lies.
  const Programs& programs = reachable_programs();
  const std::string made = f.open + "/made";
  for (const char* as : {"root", "0", "0:0", "65534:0", "0:65534", "1:1"}) {
    SCOPED_TRACE(as);
    ZfaRun r = run_zfa({"--as", as, "mkdir", made}, "", as_nobody, programs);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("zfa: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(made));
  }
  // Its own identity is no switch and is allowed.
  ZfaRun r = run_zfa({"--as", "nobody", "mkdir", made}, "", as_nobody, programs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(made));
}

}  // namespace
}  // namespace zfa::test
