// SPDX-License-Identifier: MIT
// A data reply that the parent never takes up, and a parent that pauses inside a whole-file
// read: bound to the 10-second step limit (label "realtime").
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(StepLimit, ReadReplyThatIsNeverTakenUpEndsWith255) {
  TempDir dir;
  std::ofstream(dir / "big", std::ios::binary) << std::string(kTransferLimit, 'x');
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "big", O_RDONLY).result, 0);
  auto t0 = Clock::now();
  h.send(Request(REQ_READ).u64(kTransferLimit));
  // The reply pipe takes part of the reply, then stays full.
  Ending end = await_end(h, 30s);
  EXPECT_EQ(end.status, exited(255));
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 9.5);
  const size_t whole = 20 + kTransferLimit;
  EXPECT_GT(end.unread.size(), 20u);
  EXPECT_LT(end.unread.size(), whole);
  // Header, result, error and count of the full 10 MiB read.
  const uint32_t head[] = {12 + kTransferLimit, REQ_READ, kTransferLimit, 0, kTransferLimit};
  EXPECT_EQ(end.unread.substr(0, 20), std::string(reinterpret_cast<const char*>(head), 20));
}

// A parent that stops for 11 s inside read_file, in its trace hook or in the sink, while the
// reads go on. With tolerate_pauses the helper has written every reply asked for by then and
// waits for the next request, so the call completes; without it, over a socket (whose send
// buffer holds less than one of the reads that the call keeps in flight) the helper gives up on
// the reply and ends with 255. The cases run side by side, one Helper and thread each.
TEST(Pauses, ElevenSecondsInsideReadFileEndOnlyWithoutTolerance) {
  TempDir dir;
  std::string content(5 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(dir / "file", std::ios::binary) << content;
  struct Case {
    Transport transport;
    bool tolerate;
    bool in_sink;  // else in the trace hook, at the first read reply
    bool completes;
  };
  const Case cases[] = {
      {Transport::pipes, true, false, true},
      {Transport::socket, true, false, true},
      {Transport::pipes, true, true, true},
      {Transport::socket, false, false, false},
  };
  struct Outcome {
    std::optional<std::string> data;  // empty when the call threw
    std::string error;
  };
  std::vector<Outcome> got(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t k = 0; k < std::size(cases); ++k) {
    threads.emplace_back([&, k] {
      const Case& c = cases[k];
      Options o = helper_options();
      o.transport = c.transport;
      o.tolerate_pauses = c.tolerate;
      o.reply_timeout = std::nullopt;
      Helper h = start_helper(o);
      bool paused = false;
      auto pause_once = [&] {
        if (paused) return;
        paused = true;
        std::this_thread::sleep_for(11s);
      };
      try {
        if (h.open(dir / "file", O_RDONLY).result < 0) throw std::runtime_error("open failed");
        if (c.in_sink) {
          std::string data;
          h.read_file([&](std::string_view piece) {
            data.append(piece);
            pause_once();
          });
          got[k].data = data;
        } else {
          h.set_trace([&](Direction d, std::string_view frame) {
            if (d == Direction::reply && frame.size() > 1024) pause_once();
          });
          got[k].data = h.read_file().data;
        }
      } catch (const std::exception& e) {
        got[k].error = e.what();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    if (cases[k].completes) {
      EXPECT_TRUE(got[k].data && *got[k].data == content) << got[k].error;
    } else {
      EXPECT_FALSE(got[k].data);
      EXPECT_NE(got[k].error.find("exit status 255"), std::string::npos) << got[k].error;
    }
  }
}

}  // namespace
}  // namespace zfa::test
