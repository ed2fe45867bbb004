// SPDX-License-Identifier: MIT
// Options::confine: what a confined helper's process shows, what it may no longer do, and how a
// missing piece is reported.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "harness.h"
#include "refused_calls.h"

namespace zfa::test {
namespace {

// The lines of /proc/PID/status that confinement changes.
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

Options confined_options(bool on) {
  Options o = helper_options();
  o.wrapper.clear();  // a wrapper gets no execute rule; this test is about the helper alone
  o.confine = on;
  allow_confined_sanitizer();
  return o;
}

bool have_landlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) >= 1;
}

TEST(Confine, ProcShowsNoNewPrivilegesTheCutSetsAndAFilter) {
  Helper confined = start_helper(confined_options(true));
  Helper plain = start_helper(confined_options(false));
  confined.echo();
  plain.echo();
  auto c = status_of(confined.pid());
  auto p = status_of(plain.pid());
  EXPECT_EQ(c["NoNewPrivs"], "1");
  EXPECT_EQ(c["Seccomp"], "2");
  EXPECT_EQ(p["NoNewPrivs"], "0");
  EXPECT_EQ(p["Seccomp"], "0");
  EXPECT_EQ(c["CapInh"], "0000000000000000");
  EXPECT_EQ(c["CapAmb"], "0000000000000000");
  const Confinement applied = confined.confinement();
  EXPECT_TRUE(applied.no_new_privileges);
  EXPECT_TRUE(applied.system_call_filter);
  EXPECT_EQ(applied.exec_rule, have_landlock());
  EXPECT_FALSE(plain.confinement().system_call_filter);
  if (geteuid() != 0) {
    EXPECT_FALSE(applied.capabilities_cut);  // nothing to cut
    EXPECT_EQ(c["CapPrm"], "0000000000000000");
    return;
  }
  EXPECT_TRUE(applied.capabilities_cut);
  // What stays: ids, groups, file access past modes, owner's rights, set-group-id, resources;
  // the unconfined helper's bounding set decides which of them this machine gives at all.
  const uint64_t kept = (1ULL << CAP_SETUID) | (1ULL << CAP_SETGID) | (1ULL << CAP_DAC_OVERRIDE) |
                        (1ULL << CAP_DAC_READ_SEARCH) | (1ULL << CAP_FOWNER) |
                        (1ULL << CAP_FSETID) | (1ULL << CAP_SYS_RESOURCE);
  const uint64_t machine = std::stoull(p["CapBnd"], nullptr, 16);
  EXPECT_EQ(std::stoull(c["CapBnd"], nullptr, 16), machine & kept);
  EXPECT_EQ(std::stoull(c["CapPrm"], nullptr, 16), machine & kept);
  EXPECT_EQ(std::stoull(c["CapEff"], nullptr, 16), machine & kept);
}

// A planted request's forbidden call: refused under confinement, as a failed call is answered,
// with the conversation going on; let through without.
struct ForbiddenRow {
  const char* what;
  uint32_t n;
  bool needs_root;        // let through only with root's privilege
  int refused_error;      // under confinement
  int let_through_error;  // without it (0: success)
};

constexpr uint32_t kPlanted = 100;
constexpr uint32_t kPlantedEnd = 99;

Options planted_options(bool confine) {
  Options o = confined_options(confine);
  o.program = ZFA_TEST_PLANTED_HELPER;
  return o;
}

Reply planted(Helper& h, uint32_t n) {
  h.send(Request(kPlanted + n));
  return h.read_reply();
}

int32_t word(const Reply& r, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, r.payload.data() + at, sizeof v);
  return v;
}

TEST(Confine, ForbiddenCallsOfAPlantedRequestAreRefusedAndTheConversationGoesOn) {
  const ForbiddenRow rows[] = {
      {"network socket", 0, false, EPERM, 0},
      {"ptrace of the parent", 1, true, EPERM, 0},
      {"mount", 2, false, EPERM, ENOENT},
      {"module load", 3, true, EPERM, -1},  // EBADF, or ENOSYS without modules
      {"keyctl", 4, false, EPERM, -1},      // -1: any outcome but the filter's refusal
  };
  TempDir dir;
  write_file(dir / "f", "kept");
  for (bool confine : {true, false}) {
    for (const ForbiddenRow& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (confine ? ", confined" : ", unconfined"));
      if (!confine && row.needs_root && geteuid() != 0) continue;
      Helper h = start_helper(planted_options(confine));
      const Reply r = planted(h, row.n);
      ASSERT_EQ(r.payload.size(), 8u);
      if (confine) {
        EXPECT_EQ(word(r, 0), -1);
        EXPECT_EQ(word(r, 4), row.refused_error);
      } else if (row.let_through_error == 0) {
        EXPECT_EQ(word(r, 0), 0) << strerror(word(r, 4));
      } else if (row.let_through_error > 0) {
        EXPECT_EQ(word(r, 4), row.let_through_error);
      } else {
        EXPECT_FALSE(word(r, 0) == -1 && word(r, 4) == EPERM);
      }
      h.send(Request(kPlantedEnd));
      h.echo();
      EXPECT_TRUE(h.stat(dir / "f").ok());
      h.close_requests();
      EXPECT_EQ(await_end(h).status, exited(0));
    }
  }
}

TEST(Confine, ExecutingAnotherProgramIsRefusedWhereTheKernelHasLandlock) {
  if (!have_landlock()) GTEST_SKIP() << "no Landlock: execve stays allowed";
  Helper confined = start_helper(planted_options(true));
  const Reply r = planted(confined, 5);
  ASSERT_EQ(r.payload.size(), 8u);
  EXPECT_EQ(word(r, 0), -1);
  EXPECT_EQ(word(r, 4), EACCES);
  confined.send(Request(kPlantedEnd));
  confined.echo();
  // Without confinement /bin/sh replaces the helper: no reply, and the shell's status.
  Helper plain = start_helper(planted_options(false));
  plain.send(Request(kPlanted + 5));
  EXPECT_THROW(plain.read_reply(), ChannelError);
  EXPECT_EQ(await_end(plain).status, exited(7));
}

// A kernel that refuses the filter (here a filter of the test's own, set before the helper's):
// the start fails naming the piece, or under best effort records what was applied.
TEST(Confine, AMissingPieceFailsTheStartUnlessBestEffortRecordsIt) {
  Options o = confined_options(true);
  o.before_exec = [] { refuse_calls({SYS_seccomp}, EINVAL); };
  try {
    Helper h = start_helper(o);
    ADD_FAILURE() << "started with a filter refused";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL);
    EXPECT_NE(std::string(e.what()).find("cannot confine the helper: system-call filter"),
              std::string::npos)
        << e.what();
  }
  o.confine_best_effort = true;
  Helper h = start_helper(o);
  h.echo();
  const Confinement applied = h.confinement();
  EXPECT_FALSE(applied.system_call_filter);
  EXPECT_TRUE(applied.no_new_privileges);
  EXPECT_EQ(applied.exec_rule, have_landlock());
}

}  // namespace
}  // namespace zfa::test
