// SPDX-License-Identifier: MIT
// A walk lasts no longer than the conversation it was called on: on one that failed (cancelled,
// a switch whose reply never came) it throws as stat does and starts no helper, so it can never
// walk under an identity that was not confirmed; and a cancel during a walk ends it and its
// helpers, whatever the walk is doing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// root/open/f, and root/secret/inside in a folder that only root may enter; a FIFO beside them
// that nobody writes to, which the helper's open blocks on.
struct Tree {
  TempDir dir;
  std::string root = dir / "root", fifo = dir / "fifo";
  Tree() {
    fs::create_directories(root + "/open");
    fs::create_directories(root + "/secret/inside");
    write_file(root + "/open/f", "f");
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root + "/secret", fs::perms(0700));
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
};

Options without_leak_checks() {
  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  return o;
}

// An identity to switch to: one that cannot enter the secret folder, where there is one.
std::pair<uint32_t, uint32_t> other_ids() {
  if (running_as_root()) return {65534, 65534};
  return {getuid(), getgid()};
}

// Keeps the helper busy with an open that never returns: what is sent behind it is unanswered.
void hold_up(Helper& h, const Tree& t) {
  h.send(Request(REQ_OPEN).u32(O_RDONLY).u16(0).field(t.fifo));
}

// A switch whose request went out and whose reply never came: the call is cancelled from
// another thread once the request is on its way.
void switch_cancelled_in_flight(Helper& h, const Tree& t) {
  hold_up(h, t);
  std::atomic<bool> sent{false};
  h.set_trace([&](Direction d, std::string_view frame) {
    RequestHeader header{};
    if (d != Direction::request || frame.size() < sizeof header) return;
    std::memcpy(&header, frame.data(), sizeof header);
    if (header.code == REQ_SET_IDENTITY) sent = true;
  });
  std::thread switcher(
      [&] { EXPECT_THROW(h.set_identity(other_ids().first, other_ids().second), ChannelError); });
  while (!sent)
    std::this_thread::yield();
  h.cancel();
  switcher.join();
}

// The same, cut short by the reply timeout.
void switch_past_its_deadline(Helper& h, const Tree& t) {
  hold_up(h, t);
  Helper::ScopedTimeout quick(h, 1ms);
  EXPECT_THROW(h.set_identity(other_ids().first, other_ids().second), ChannelError);
}

TEST(WalkOnAFailedConversation, ThrowsAsStatDoesAndStartsNoHelper) {
  struct Case {
    const char* name;
    std::function<void(Helper&, const Tree&)> fail;
  };
  const Case cases[] = {
      {"cancelled between calls", [](Helper& h, const Tree&) { h.cancel(); }},
      {"a switch cancelled before its reply", switch_cancelled_in_flight},
      {"a switch past its reply deadline", switch_past_its_deadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    Helper h = start_helper(without_leak_checks());
    h.echo();
    c.fail(h, t);
    const size_t children = children_now();
    EXPECT_THROW(h.stat(t.root), ChannelError);
    std::vector<std::string> visited;
    EXPECT_THROW(h.walk(t.root,
                        [&](const WalkEntry& e) {
                          visited.push_back(e.path);
                          return WalkAction::go_on;
                        }),
                 ChannelError);
    EXPECT_EQ(visited, std::vector<std::string>{}) << "walked, under the start identity";
    EXPECT_EQ(children_now(), children);
  }
}

// Sent and not yet answered, a switch leaves the identity unknown: the conversation is sound,
// but nothing may be started from it until the reply is in.
TEST(WalkOnAFailedConversation, ASwitchNotYetAnsweredIsNoIdentityToWalkUnder) {
  Tree t;
  Helper h = start_helper(without_leak_checks());
  h.send(Request(REQ_SET_IDENTITY).u32(other_ids().first).u32(other_ids().second));
  const size_t children = children_now();
  size_t visits = 0;
  EXPECT_THROW(h.walk(t.root,
                      [&](const WalkEntry&) {
                        ++visits;
                        return WalkAction::go_on;
                      }),
               std::logic_error);
  EXPECT_EQ(visits, 0u);
  EXPECT_EQ(children_now(), children);
  EXPECT_EQ(h.read_reply().payload, std::string(8, '\0')) << "the switch succeeded";
  EXPECT_GT(h.walk(t.root, [&](const WalkEntry&) { return WalkAction::go_on; }).result, -1);
}

// root/dN/f for N below kDirectories: enough that the walk is far from its end when it is
// cancelled at its second visit.
std::string wide_tree(const TempDir& dir) {
  constexpr int kDirectories = 40;
  const std::string root = dir / "wide";
  for (int i = 0; i < kDirectories; ++i) {
    fs::create_directories(root + "/d" + std::to_string(i));
    write_file(root + "/d" + std::to_string(i) + "/f", "f");
  }
  return root;
}

// Cancelled from another thread while the visitor runs (and makes no call on the Helper): by the
// time cancel() returns the walk's helpers are gone too, and no visit follows.
TEST(WalkOnAFailedConversation, ACancelDuringAVisitEndsTheWalkAndItsHelpers) {
  TempDir dir;
  const std::string root = wide_tree(dir);
  for (unsigned helpers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    Helper h = start_helper(without_leak_checks());
    h.echo();
    const size_t children = children_now() - 1;  // without the caller's helper
    size_t visits = 0, after_cancel = 0, left_at_cancel = 0;
    bool cancelled = false;
    WalkOptions w;
    w.helpers = helpers;
    try {
      h.walk(
          root,
          [&](const WalkEntry&) {
            if (cancelled) ++after_cancel;
            if (++visits == 2) {
              std::thread([&] { h.cancel(); }).join();
              cancelled = true;
              left_at_cancel = children_now();
            }
            return WalkAction::go_on;
          },
          w);
      ADD_FAILURE() << "the walk went on to its end after cancel(): " << visits << " visits";
    } catch (const ChannelError& e) {
      EXPECT_STREQ(e.what(), "cancelled");
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(after_cancel, 0u);
    EXPECT_EQ(left_at_cancel, children) << "helpers of the walk outlived cancel()";
    EXPECT_EQ(children_now(), children);
  }
}

// Cancelled while a helper of the walk is held up entering a directory (for half a minute): the
// walk ends at once, without waiting for it.
TEST(WalkOnAFailedConversation, ACancelEndsAWalkHeldUpInAHelper) {
  TempDir dir;
  const std::string root = wide_tree(dir);
  const std::string slow = root + "/d7", held_up = dir / "held-up";
  for (unsigned helpers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    fs::remove(held_up);
    Options o = helper_options();
    o.program = ZFA_TEST_SWAPPING_HELPER;
    o.confine = false;  // the stand-in swaps from a thread of its own, which no helper starts
    o.before_exec = [&] {
      setenv("ZFA_SWAP_AT", ("before REQ_OPEN 1 " + slow).c_str(), 1);
      setenv("ZFA_SWAP_DO", ("write " + held_up + " now\nsleep 30000").c_str(), 1);
    };
    Helper h = start_helper(o);
    h.echo();
    const size_t children = children_now() - 1;
    std::thread canceller([&] {
      while (!fs::exists(held_up))
        std::this_thread::sleep_for(1ms);
      h.cancel();
    });
    WalkOptions w;
    w.helpers = helpers;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(h.walk(
                     root, [](const WalkEntry&) { return WalkAction::go_on; }, w),
                 ChannelError);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s) << "waited for the held-up helper";
    EXPECT_EQ(children_now(), children);
  }
}

}  // namespace
}  // namespace zfa::test
