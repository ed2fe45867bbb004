// SPDX-License-Identifier: MIT
// The listing's read-ahead, counted in the audit records: a folder costs a few REQ_READDIRs past
// its end, however the walk or list_directory reaches it, and what it holds is all listed.
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// Per listing opened, the REQ_READDIRs answered after its end, in the order of the records.
std::vector<size_t> past_the_end(const std::vector<AuditRecord>& records) {
  std::vector<size_t> out;
  bool ended = false;
  for (const AuditRecord& r : records) {
    if (r.code == REQ_OPENDIR) {
      out.push_back(0);
      ended = false;
    } else if (r.code == REQ_READDIR && !out.empty() && r.result == -1) {
      if (ended) ++out.back();
      ended = true;
    }
  }
  return out;
}

// At most half of what a folder holds, and a few for a small one.
size_t allowed(size_t entries) {
  return std::max<size_t>(7, (entries + 2) / 2);
}

Options auditing(std::vector<AuditRecord>& records) {
  Options o = helper_options();
  o.audit = [&records](const AuditRecord& r) { records.push_back(r); };
  return o;
}

TEST(ListingAhead, AFolderCostsAFewRequestsPastItsEnd) {
  for (size_t entries : {0, 1, 3, 24, 300}) {
    SCOPED_TRACE(entries);
    TempDir dir;
    // The root, listed by the walk's first steps, and four folders of as many entries below it,
    // listed in one exchange each.
    const std::string root = dir / "root";
    for (int d = 0; d < 4; ++d) {
      const std::string sub = root + "/d" + std::to_string(d);
      fs::create_directories(sub);
      for (size_t i = 0; i < entries; ++i)
        write_file(sub + "/f" + std::to_string(i), "");
    }
    std::vector<AuditRecord> records;
    Helper h = start_helper(auditing(records));
    size_t visited = 0;
    WalkOptions one;
    one.helpers = 1;
    h.walk(
        root,
        [&](const WalkEntry&) {
          ++visited;
          return WalkAction::go_on;
        },
        one);
    EXPECT_EQ(visited, 5 + 4 * entries);
    ListReply listed = h.list_directory(root + "/d0");
    EXPECT_EQ(listed.names.size(), entries + 2);

    const std::vector<size_t> past = past_the_end(records);
    ASSERT_EQ(past.size(), 6u);
    EXPECT_LE(past[0], allowed(4)) << "the root";
    for (size_t i = 1; i < past.size(); ++i)
      EXPECT_LE(past[i], allowed(entries)) << "listing " << i;
  }
}

}  // namespace
}  // namespace zfa::test
