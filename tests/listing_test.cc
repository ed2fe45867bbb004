// SPDX-License-Identifier: MIT
// The directory listing: open, read one name per request, close.
#include <errno.h>

#include <fstream>
#include <set>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

void touch(const std::string& path) {
  std::ofstream(path) << "";
}

// Reads entries until the end reply; fails the test on a read error or an endless listing.
std::multiset<std::string> read_all(Helper& h) {
  // A multiset keeps a name that arrives twice, so a duplicated entry fails the caller's
  // comparison instead of merging with the first.
  std::multiset<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    EntryReply e = h.readdir();
    EXPECT_TRUE(e.listing_open);
    // The end is result -1 with error 0. A read error also has result -1, so it fails the check
    // below and still leaves the loop.
    if (e.result == -1) {
      EXPECT_EQ(e.error, 0);
      return names;
    }
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.error, 0);
    names.insert(e.name);
  }
  ADD_FAILURE() << "the listing never ended";
  return names;
}

// Asks twice: the raw reply shows the size, 8 payload bytes where a listing's end has 12, and the
// decoded one shows the values. Result 0 with EBADF keeps this answer distinct from the end, which
// is -1 with error 0.
void expect_no_listing(Helper& h) {
  Reply r = h.call(Request(REQ_READDIR));
  EXPECT_EQ(r.bytes().size(), 16u);
  EXPECT_EQ(r.header.length, 8u);
  EntryReply e = h.readdir();
  EXPECT_FALSE(e.listing_open);
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.error, EBADF);
}

TEST(Listing, YieldsEveryNameOnceThenTheEndAgainAndAgain) {
  TempDir dir;
  const std::string long_name(255, 'n');
  for (const std::string& name : {std::string("a"), std::string("b"), long_name})
    touch(dir / name);
  Helper h = start_helper();
  Reply opened = h.call(Request(REQ_OPENDIR).field(dir.path().string()));
  EXPECT_EQ(opened.bytes().size(), 16u);
  EXPECT_EQ(opened.payload, std::string(8, '\0'));

  EXPECT_EQ(read_all(h), (std::multiset<std::string>{".", "..", "a", "b", long_name}));
  for (int i = 0; i < 2; ++i) {
    Reply end = h.call(Request(REQ_READDIR));
    EXPECT_EQ(end.header.length, 12u);
    // Result -1, error 0 and name length 0, four bytes each. The explicit 12 is needed because the
    // literal holds zero bytes.
    EXPECT_EQ(end.payload, std::string("\xff\xff\xff\xff\0\0\0\0\0\0\0\0", 12));
  }

  // A new open starts over at the first entry; the 255-byte name arrives whole, unterminated.
  ASSERT_EQ(h.opendir(dir.path().string()).result, 0);
  bool seen_long = false;
  // Five reads take ".", ".." and the three files in whatever order they come, so the read after
  // the loop must be the end.
  for (int i = 0; i < 5; ++i) {
    Reply r = h.call(Request(REQ_READDIR));
    // The name starts after result, error and count: 12 + 255 = 267 payload bytes, with the count
    // 255 stored low byte first as ff 00 00 00.
    if (r.payload.substr(12) == long_name) {
      seen_long = true;
      EXPECT_EQ(r.header.length, 267u);
      EXPECT_EQ(r.payload.substr(8, 4), std::string("\xff\0\0\0", 4));
    }
  }
  EXPECT_TRUE(seen_long);
  EXPECT_TRUE(h.readdir().end());
}

TEST(Listing, WithoutAListingReaddirAnswersEbadfInThePlainShape) {
  TempDir dir;
  Helper h = start_helper();
  expect_no_listing(h);

  ASSERT_EQ(h.opendir(dir.path().string()).result, 0);
  Reply closed = h.call(Request(REQ_CLOSEDIR));
  EXPECT_EQ(closed.bytes().size(), 16u);
  EXPECT_EQ(closed.payload, std::string(8, '\0'));
  expect_no_listing(h);
  // Closing with no listing open succeeds, however often it is repeated.
  for (int i = 0; i < 2; ++i) {
    Status again = h.closedir();
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.error, 0);
  }
}

TEST(Listing, FailedOpenClosesTheListingBeforeIt) {
  TempDir dir;
  touch(dir / "file");
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {{dir / "file", ENOTDIR}, {dir / "missing", ENOENT}};
  Helper h = start_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Reopened for each case, since the failed open before it left no listing to lose.
    ASSERT_EQ(h.opendir(dir.path().string()).result, 0);
    Status s = h.opendir(c.path);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.error, c.error);
    expect_no_listing(h);
  }
}

TEST(Listing, PayloadOnAFieldlessCommandEndsTheHelper) {
  TempDir dir;
  for (uint32_t code : {REQ_READDIR, REQ_CLOSEDIR}) {
    for (bool open : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (open ? " with a listing" : " without a listing"));
      // A new helper each time, because the malformed request ends the process.
      Helper h = start_helper();
      if (open) {
        ASSERT_EQ(h.opendir(dir.path().string()).result, 0);
      }
      h.send(Request(code).raw("x"));
      h.close_requests();
      Ending end = await_end(h);
      // A channel closed between requests would give 0, so 255 shows that the extra byte was
      // refused.
      EXPECT_EQ(end.status, exited(255));
      EXPECT_EQ(end.unread, "");
    }
  }
}

}  // namespace
}  // namespace zfa::test
