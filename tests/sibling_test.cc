// SPDX-License-Identifier: MIT
// The identity in force, as far as the helper's replies confirm it, and another helper started
// like a given one under that identity: never from an identity that is not known.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// As root a user and group to switch to; otherwise the only ids a helper can take.
Identity other() {
  if (running_as_root()) return {65534, 65533};
  return {getuid(), getgid()};
}

bool same(const std::optional<Identity>& a, const Identity& b) {
  return a && a->uid == b.uid && a->gid == b.gid;
}

// A helper that passes every frame through, and refuses the Nth identity switch with EPERM
// while `refuse_switch` is set when it starts.
Options refusing(const unsigned& refuse_switch) {
  Options o = helper_options();
  o.program = ZFA_TEST_SWAPPING_HELPER;
  o.confine = false;  // the stand-in swaps from a thread of its own, which no helper starts
  o.before_exec = [&refuse_switch] {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (refuse_switch > 0)
      setenv("ZFA_SWAP_FAIL",
             ("REQ_SET_IDENTITY " + std::to_string(refuse_switch) + " " + std::to_string(EPERM))
                 .c_str(),
             1);
  };
  return o;
}

TEST(IdentityInForce, KnownOnlyOnceTheLastSwitchSentHasAnsweredSuccess) {
  unsigned refuse_switch = 0;
  Helper h = start_helper(refusing(refuse_switch));
  const Identity start{getuid(), getgid()};
  EXPECT_TRUE(same(h.identity(), start)) << "before any switch: the start ids";
  ASSERT_TRUE(h.set_identity(other().uid, other().gid).ok());
  EXPECT_TRUE(same(h.identity(), other()));

  // Sent and not yet answered: unknown, until its reply says.
  h.send(Request(REQ_SET_IDENTITY).u32(0).u32(0));
  EXPECT_FALSE(h.identity());
  h.send(Request(REQ_SET_IDENTITY).u32(other().uid).u32(other().gid));
  ASSERT_EQ(h.read_reply().payload, std::string(8, '\0'));
  EXPECT_FALSE(h.identity()) << "a later switch is still unanswered";
  ASSERT_EQ(h.read_reply().payload, std::string(8, '\0'));
  EXPECT_TRUE(same(h.identity(), other()));
  ASSERT_TRUE(h.set_identity(0, 0).ok());
  EXPECT_TRUE(same(h.identity(), start)) << "0 stands for the start id";

  h.cancel();
  EXPECT_FALSE(h.identity()) << "after a failure of the conversation";

  // A refused switch may have left either id.
  refuse_switch = 2;
  Helper refused = start_helper(refusing(refuse_switch));
  ASSERT_TRUE(refused.set_identity(other().uid, other().gid).ok());
  EXPECT_EQ(refused.set_identity(0, 0).error, EPERM);
  EXPECT_FALSE(refused.identity());
  ASSERT_TRUE(refused.set_identity(0, 0).ok());
  EXPECT_TRUE(same(refused.identity(), start)) << "a later switch that succeeded decides";

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Helper attached = Helper::attach(sv[0], sv[0]);
  EXPECT_FALSE(attached.identity()) << "the start ids of an attached helper are not known";
  ::close(sv[1]);
}

// What a helper made by `h` (a file, here) belongs to.
Identity owner_of_a_file_made_by(Helper& h, const std::string& path) {
  EXPECT_GE(h.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600).result, 0);
  EXPECT_TRUE(h.close().ok());
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return {st.st_uid, st.st_gid};
}

TEST(Sibling, RunsUnderTheIdentityInForceWithTheSettingsMadeSince) {
  TempDir dir;
  const std::string open_to_all = dir / "all";
  fs::create_directory(open_to_all);
  fs::permissions(open_to_all, fs::perms(0777));
  unsigned refuse_switch = 0;
  Helper h = start_helper(refusing(refuse_switch));
  Helper first = h.sibling();
  const Identity start{geteuid(), getegid()};
  const Identity made = owner_of_a_file_made_by(first, open_to_all + "/start");
  EXPECT_EQ(made.uid, start.uid);
  EXPECT_EQ(made.gid, start.gid);

  ASSERT_TRUE(h.set_identity(other().uid, other().gid).ok());
  h.set_reply_timeout(12345ms);
  Helper second = h.sibling();
  EXPECT_EQ(second.reply_timeout(), 12345ms);
  EXPECT_TRUE(same(second.identity(), other()));
  const Identity theirs = owner_of_a_file_made_by(second, open_to_all + "/other");
  EXPECT_EQ(theirs.uid, other().uid);
  EXPECT_EQ(theirs.gid, other().gid);
  EXPECT_NE(second.pid(), h.pid());
  EXPECT_TRUE(h.stat(dir.path()).ok()) << "the first conversation goes on";
}

TEST(Sibling, NeverStartedFromAnIdentityThatIsNotKnown) {
  unsigned refuse_switch = 0;
  struct Case {
    const char* what;
    std::function<void(Helper&)> make_unknown;
    bool channel_error;
  };
  const Case cases[] = {
      {"a refused switch", [](Helper& h) { EXPECT_FALSE(h.set_identity(0, 0).ok()); }, false},
      {"a switch not yet answered",
       [](Helper& h) { h.send(Request(REQ_SET_IDENTITY).u32(0).u32(0)); }, false},
      {"a cancelled conversation", [](Helper& h) { h.cancel(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    refuse_switch = 1;
    Helper h = start_helper(refusing(refuse_switch));
    refuse_switch = 0;
    c.make_unknown(h);
    const size_t children = children_now();
    if (c.channel_error) {
      EXPECT_THROW(h.sibling(), ChannelError);
    } else {
      EXPECT_THROW(h.sibling(), std::logic_error);
    }
    EXPECT_EQ(children_now(), children) << "a helper was started";
  }

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Helper attached = Helper::attach(sv[0], sv[0]);
  EXPECT_THROW(attached.sibling(), std::logic_error);
  ::close(sv[1]);
}

// The new helper refuses the identity that the first one took: it is ended, and the call says
// why.
TEST(Sibling, OneThatCannotTakeTheIdentityIsEnded) {
  unsigned refuse_switch = 0;
  Helper h = start_helper(refusing(refuse_switch));
  ASSERT_TRUE(h.set_identity(other().uid, other().gid).ok());
  refuse_switch = 1;
  const size_t children = children_now();
  try {
    h.sibling();
    ADD_FAILURE() << "started under another identity than asked";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPERM);
  }
  EXPECT_EQ(children_now(), children);
}

}  // namespace
}  // namespace zfa::test
