// SPDX-License-Identifier: MIT
// The fuzzer's committed seed corpus: every command code is there, and every seed is a stream of
// well-formed requests that the real helper answers in full and then ends with 0. A seed that
// the helper rejected would only teach the fuzzer to stop early.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "fixture.h"
#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// The command codes of a stream's requests, walking its frames.
std::vector<uint32_t> codes_of(const std::string& stream) {
  std::vector<uint32_t> codes;
  for (size_t at = 0; at + kHeaderSize <= stream.size();) {
    RequestHeader h;
    std::memcpy(&h, stream.data() + at, sizeof h);
    codes.push_back(h.code);
    at += kHeaderSize + h.length;
  }
  return codes;
}

size_t replies_in(const std::string& bytes) {
  size_t n = 0;
  for (size_t at = 0; at + kHeaderSize <= bytes.size(); ++n) {
    RequestHeader h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    at += kHeaderSize + h.length;
  }
  return n;
}

TEST(SeedCorpus, EverySeedIsAnsweredInFullAndEveryCodeIsCovered) {
  std::set<uint32_t> covered;
  size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(ZFA_FUZZ_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string stream = read_file(entry.path().string());
    const std::vector<uint32_t> codes = codes_of(stream);
    ASSERT_FALSE(codes.empty());
    covered.insert(codes.begin(), codes.end());
    ++seeds;

    // The seeds name the fixture by relative paths: the helper runs inside a fresh copy of it.
    TempDir t;
    int opened = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Above the numbers the child gives the helper's channels, which would replace it.
    int dir = fcntl(opened, F_DUPFD_CLOEXEC, 64);
    close(opened);
    ASSERT_GE(dir, 64);
    ASSERT_TRUE(fuzz::make_fixture(dir));
    Options o = helper_options();
    // The helper must never run the seeds anywhere else.
    o.before_exec = [dir] {
      if (fchdir(dir) != 0) _exit(127);
    };
    Helper h = start_helper(o);
    close(dir);
    h.send_bytes(stream);
    h.close_requests();
    Ending end = await_end(h);
    EXPECT_EQ(end.status, exited(0));
    EXPECT_EQ(replies_in(end.unread), codes.size());
  }
  EXPECT_GT(seeds, 0u);
  for (uint32_t code = 0; code <= REQ_LAST; ++code)
    EXPECT_TRUE(covered.count(code)) << "no seed holds command code " << code;
}

}  // namespace
}  // namespace zfa::test
