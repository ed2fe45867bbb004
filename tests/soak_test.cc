// SPDX-License-Identifier: MIT
// One helper serving a million mixed requests: its resident memory and its open descriptors
// must be the same at the end as after the first batch. Requests go out in batches whose
// replies fit the reply pipe, so the helper never waits for the test.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "file_util.h"
#include "harness.h"

namespace zfa::test {
namespace {

constexpr size_t kRequests = 1000000;
constexpr int kCyclesPerBatch = 24;  // about 8 KiB of replies
constexpr long kRssNoiseKb = 1024;

struct Step {
  Request request;
  size_t data;  // bytes a read must return
};

// One cycle: echo, status, open-read-close, open-write-close, a listing.
std::vector<Step> cycle(const TempDir& t, const std::string& content) {
  return {
      {Request(REQ_ECHO), 0},
      {std::move(Request(REQ_STAT).field(t / "file")), 0},
      {std::move(Request(REQ_OPEN).i32(O_RDONLY).u16(0).field(t / "file")), 0},
      {std::move(Request(REQ_READ).u64(content.size())), content.size()},
      {Request(REQ_CLOSE), 0},
      {std::move(Request(REQ_OPEN).i32(O_WRONLY | O_CREAT).u16(0600).field(t / "out")), 0},
      {std::move(Request(REQ_WRITE).field(content)), 0},
      {Request(REQ_CLOSE), 0},
      {std::move(Request(REQ_OPENDIR).field(t.path().string())), 0},
      {Request(REQ_READDIR), 0},
      {Request(REQ_CLOSEDIR), 0},
  };
}

// Every reply must be a success of its command's shape; a read brings the file's content.
void check_reply(const Step& step, const Reply& r, const std::string& content) {
  ASSERT_EQ(r.header.code, step.request.code());
  if (step.request.code() == REQ_ECHO) {
    ASSERT_EQ(r.header.length, 0u);
    return;
  }
  ASSERT_GE(r.payload.size(), kStatusSize);
  int32_t result, error;
  std::memcpy(&result, r.payload.data(), 4);
  std::memcpy(&error, r.payload.data() + 4, 4);
  ASSERT_GE(result, 0) << "command " << step.request.code() << " failed with " << error;
  ASSERT_EQ(error, 0);
  if (step.request.code() == REQ_READ) {
    ASSERT_EQ(r.payload.substr(12), content);
  }
}

TEST(Soak, MillionMixedRequestsLeaveMemoryAndDescriptorsFlat) {
  TempDir t;
  const std::string content = random_bytes(16, 5);
  write_file(t / "file", content);
  Options o = helper_options();
  if (kAddressSanitizer) {
    // Freed blocks would otherwise sit in the sanitizer's quarantine and pass for growth.
    // Added to the options in force (the confined pass turns leak detection off).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        (asan != nullptr ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0";
    o.before_exec = [options] { setenv("ASAN_OPTIONS", options.c_str(), 1); };
  }
  Helper h = start_helper(o);

  const std::vector<Step> steps = cycle(t, content);
  std::string batch;
  for (int i = 0; i < kCyclesPerBatch; ++i)
    for (const Step& s : steps)
      batch += s.request.bytes();
  const size_t per_batch = steps.size() * kCyclesPerBatch;

  long rss_start = 0;
  int fds_start = 0;
  size_t served = 0;
  auto began = std::chrono::steady_clock::now();
  while (served < kRequests) {
    h.send_bytes(batch);
    for (int i = 0; i < kCyclesPerBatch; ++i)
      for (const Step& s : steps)
        ASSERT_NO_FATAL_FAILURE(check_reply(s, h.read_reply(), content));
    served += per_batch;
    if (served == per_batch) {  // after the first batch every page in use has been touched
      rss_start = proc_status_value(h.pid(), "VmRSS");
      fds_start = open_descriptors(h.pid());
    }
  }
  const long rss_end = proc_status_value(h.pid(), "VmRSS");
  const int fds_end = open_descriptors(h.pid());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "soak: " << served << " requests in " << seconds << " s; VmRSS " << rss_start
            << " kB -> " << rss_end << " kB; open descriptors " << fds_start << " -> " << fds_end
            << std::endl;
  RecordProperty("requests", std::to_string(served));
  RecordProperty("vmrss_start_kb", std::to_string(rss_start));
  RecordProperty("vmrss_end_kb", std::to_string(rss_end));

  EXPECT_GT(rss_start, 0);
  EXPECT_LE(rss_end - rss_start, kRssNoiseKb);
  EXPECT_EQ(fds_end, fds_start);
  h.close_requests();
  EXPECT_EQ(await_end(h).status, exited(0));
}

}  // namespace
}  // namespace zfa::test
