// SPDX-License-Identifier: MIT
// REQ_SET_IDENTITY: switches to unprivileged ids, the return to the start identity, refusals,
// and the supplementary groups that follow the user.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

constexpr uid_t kUser = 12345;
constexpr gid_t kGroup = 23456;
constexpr gid_t kStarterGroup = 4242;

// Leak detection cannot follow a process whose ids were switched.
void no_leak_check() {
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
}

Options switching_options(std::function<void()> extra = {}) {
  Options o = helper_options();
  o.before_exec = [extra] {
    no_leak_check();
    if (extra) extra();
  };
  return o;
}

// The helper's ids and groups as the kernel shows them.
struct Creds {
  unsigned euid = 0, egid = 0;
  std::vector<unsigned> groups;
};

Creds creds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Creds c;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    unsigned real = 0;
    if (key == "Uid:") fields >> real >> c.euid;
    if (key == "Gid:") fields >> real >> c.egid;
    if (key == "Groups:") {
      for (unsigned g; fields >> g;)
        c.groups.push_back(g);
    }
  }
  return c;
}

void expect_creds(const Helper& h, unsigned euid, unsigned egid, std::vector<unsigned> groups) {
  Creds c = creds_of(h.pid());
  EXPECT_EQ(c.euid, euid);
  EXPECT_EQ(c.egid, egid);
  EXPECT_EQ(c.groups, groups);
}

uid_t owner_of(const std::string& path, gid_t* group) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  *group = st.st_gid;
  return st.st_uid;
}

TEST(SetIdentity, FilesCreatedAfterASwitchBelongToTheNewIds) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  Helper h = start_helper(switching_options());
  Status s = h.set_identity(kUser, kGroup);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.error, 0);
  // No account has kUser: its groups are the effective group alone.
  expect_creds(h, kUser, kGroup, {kGroup});

  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_TRUE(h.mkdir(dir / "made", 0755).ok());
  gid_t group = 0;
  EXPECT_EQ(owner_of(dir / "made", &group), kUser);
  EXPECT_EQ(group, kGroup);

  // A directory that only root may enter.
  ASSERT_EQ(::mkdir((dir / "root-only").c_str(), 0700), 0);
  StatReply r = h.stat(dir / "root-only/x");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, EACCES);

  s = h.set_identity(0, 0);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.error, 0);
  expect_creds(h, 0, 0, {});
  ASSERT_TRUE(h.mkdir(dir / "made-as-root", 0755).ok());
  EXPECT_EQ(owner_of(dir / "made-as-root", &group), 0u);
  EXPECT_EQ(group, 0u);
  EXPECT_EQ(h.stat(dir / "root-only/x").error, ENOENT);
}

TEST(SetIdentity, ZeroOrTheStartIdMeansTheStartId) {
  ZFA_REQUIRE_ROOT();
  struct Case {
    uint32_t uid, gid;
    unsigned euid, egid;
  };
  // Each request follows one that set both ids, so a step left out shows as a leftover id.
  const Case cases[] = {
      {0, 0, 0, 0},         {getuid(), getgid(), 0, 0},     {0, kGroup, 0, kGroup},
      {kUser, 0, kUser, 0}, {kUser, kGroup, kUser, kGroup},
  };
  Helper h = start_helper(switching_options());
  for (const auto& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid) + " gid " + std::to_string(c.gid));
    ASSERT_TRUE(h.set_identity(65534, 65534).ok());
    Status s = h.set_identity(c.uid, c.gid);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.error, 0);
    Creds got = creds_of(h.pid());
    EXPECT_EQ(got.euid, c.euid);
    EXPECT_EQ(got.egid, c.egid);
  }
}

TEST(SetIdentity, AUserWithAnAccountGetsItsAccountGroups) {
  ZFA_REQUIRE_ROOT();
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account named nobody";
  // What `id -G nobody` lists (the account's own group and those that list it), with the
  // effective group kGroup added. The account's own group must be there although no group
  // names the account as a member.
  std::vector<gid_t> groups(256);
  int n = static_cast<int>(groups.size());
  ASSERT_GE(getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n), 0);
  std::vector<unsigned> expected(groups.begin(), groups.begin() + n);
  expected.push_back(kGroup);
  ASSERT_NE(pw->pw_gid, kGroup);

  Helper h = start_helper(switching_options());
  ASSERT_TRUE(h.set_identity(pw->pw_uid, kGroup).ok());
  Creds c = creds_of(h.pid());
  EXPECT_EQ(c.euid, pw->pw_uid);
  EXPECT_EQ(c.egid, kGroup);
  std::sort(c.groups.begin(), c.groups.end());
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(c.groups, expected);
}

// A file reachable only through a supplementary group that the helper was started with: a
// switched user must not keep the starter's group, and the switch back must give it back.
TEST(SetIdentity, StartersSupplementaryGroupsDoNotFollowASwitch) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  std::string gate = dir / "gate";
  ASSERT_EQ(::mkdir(gate.c_str(), 0710), 0);
  ASSERT_EQ(::chown(gate.c_str(), 0, kStarterGroup), 0);
  ASSERT_EQ(::chmod(gate.c_str(), 0010), 0);  // searchable by the group only
  int fd = ::open((gate + "/file").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  Helper h = start_helper(switching_options([] {
    gid_t g = kStarterGroup;
    setgroups(1, &g);
  }));
  expect_creds(h, 0, 0, {kStarterGroup});

  // The same user in the starter's group passes the gate...
  ASSERT_EQ(::chown(gate.c_str(), kUser, kStarterGroup), 0);
  ASSERT_TRUE(h.set_identity(kUser, kGroup).ok());
  expect_creds(h, kUser, kGroup, {kGroup});
  StatReply r = h.stat(gate + "/file");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, EACCES);

  ASSERT_TRUE(h.set_identity(0, 0).ok());
  expect_creds(h, 0, 0, {kStarterGroup});
  EXPECT_EQ(h.stat(gate + "/file").result, 0);

  // A switch of the group alone keeps the start user and its start groups.
  ASSERT_TRUE(h.set_identity(0, kGroup).ok());
  expect_creds(h, 0, kGroup, {kStarterGroup});
}

// A helper started under unprivileged real ids: the platform refuses what those ids may not do.
// Its start group (the real one) differs from the effective group it was started with, which it
// may therefore take again as a valid requested group.
TEST(SetIdentity, RefusalsFromAnUnprivilegedStart) {
  ZFA_REQUIRE_ROOT();
  constexpr gid_t kStartGroup = 777;
  constexpr gid_t kAllowedGroup = kUser;
  Options o = switching_options([] {
    setgroups(0, nullptr);
    // A child that could not drop root must not start a helper that passes as unprivileged.
    if (setresgid(kStartGroup, kAllowedGroup, kAllowedGroup) != 0 ||
        setresuid(kUser, kUser, kUser) != 0)
      _exit(127);
  });
  o.program = reachable_programs().helper;  // the build tree may be closed to that user
  Helper h = start_helper(o);
  expect_creds(h, kUser, kAllowedGroup, {});

  struct Case {
    const char* what;
    uint32_t uid, gid;
    int result, error;
    unsigned egid;
  };
  const Case cases[] = {
      // A refused group: the user step is not made, the start identity stays.
      {"refused group", 65534, 65534, -1, EPERM, kStartGroup},
      // A valid group with a refused user: the group stays in force.
      {"refused user", 65534, kAllowedGroup, -1, EPERM, kAllowedGroup},
      // Zero never means root: it means the start ids, with no call for them.
      {"zero ids", 0, 0, 0, 0, kStartGroup},
      {"group only", 0, kAllowedGroup, 0, 0, kAllowedGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = h.set_identity(c.uid, c.gid);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.error, c.error);
    expect_creds(h, kUser, c.egid, {});
  }
}

TEST(SetIdentity, ReplyIsSixteenBytes) {
  ZFA_REQUIRE_ROOT();
  Helper h = start_helper(switching_options());
  Reply r = h.call(Request(REQ_SET_IDENTITY).u32(kUser).u32(kGroup));
  EXPECT_EQ(r.bytes().size(), 16u);
  EXPECT_EQ(r.header.length, 8u);
  EXPECT_EQ(r.header.code, REQ_SET_IDENTITY);
  EXPECT_EQ(r.payload, std::string(8, '\0'));
}

TEST(SetIdentity, PayloadOtherThanEightBytesEndsTheHelperUnanswered) {
  for (size_t n : {0, 4, 7, 9, 16}) {
    SCOPED_TRACE("payload " + std::to_string(n));
    Helper h = start_helper();
    h.send(Request(REQ_SET_IDENTITY).raw(std::string(n, '\0')));
    Ending end = await_end(h);
    EXPECT_EQ(end.status, exited(255));
    EXPECT_EQ(end.unread, "");
  }
}

// The current file and the listing keep the access they were opened with, and a switch neither
// closes nor reopens them.
TEST(SetIdentity, CurrentFileAndListingSurviveSwitches) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  std::string private_dir = dir / "root-only";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  std::string file = private_dir + "/data";
  std::ofstream(file) << "0123456789";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  Helper h = start_helper(switching_options());
  ASSERT_TRUE(h.open(file, O_RDWR).ok());
  ASSERT_TRUE(h.opendir(private_dir).ok());
  ASSERT_TRUE(h.set_identity(kUser, kGroup).ok());
  EXPECT_EQ(h.stat(file).error, EACCES);  // the identity in force could not reach the file now

  DataReply first = h.read(4);
  EXPECT_EQ(first.data, "0123");
  EXPECT_EQ(h.write("ab").result, 2);
  ASSERT_TRUE(h.set_identity(0, 0).ok());
  ASSERT_TRUE(h.set_identity(kUser, 0).ok());
  EXPECT_EQ(h.pread(10, 0).data, "0123ab6789");
  StatReply st = h.fstat();
  EXPECT_EQ(st.st.st_size, 10);

  std::vector<std::string> names;
  for (EntryReply e = h.readdir(); !e.end(); e = h.readdir()) {
    ASSERT_EQ(e.result, 0);
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "data"}));
}

}  // namespace
}  // namespace zfa::test
