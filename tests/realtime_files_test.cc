// SPDX-License-Identifier: MIT
// A data reply that the parent never takes up, bound to the 10-second step limit (label
// "realtime").
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace zfa::test
