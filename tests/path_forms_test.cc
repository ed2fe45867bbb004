// SPDX-License-Identifier: MIT
// Every call that takes a path takes it as a string literal, std::string, std::string_view or
// std::filesystem::path, in any mix, and none of the forms is ambiguous; every result gives its
// error as a std::error_code.
#include <errno.h>
#include <fcntl.h>

#include <string>
#include <string_view>
#include <system_error>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// Each call with a path of type P (and Q beside it where a call takes two).
template <class P, class Q>
constexpr bool takes_paths = requires(Helper& h, const P& p, const Q& q) {
  h.mkdir(p, 0700);
  h.mkdir_parents(p, 0700);
  h.create_directories(p, 0700);
  h.link(p, q);
  h.symlink(p, q);
  h.copy(p, q, 0600);
  h.stat(p);
  h.lstat(p);
  h.remove(p);
  h.unlink(p);
  h.rmdir(p);
  h.rmdir_tree(p);
  h.opendir(p);
  h.open(p, O_RDONLY);
  h.open(p, O_RDONLY, 0600);
  h.readlink(p);
  h.chmod(p, 0600);
  h.mkstemp(p, 0600);
  h.rename(p, q);
  h.list_directory(p);
  h.replace_file(p, "data", 0600);
  h.walk(p, [](const WalkEntry&) { return WalkAction::go_on; });
};

using Literal = char[4];
static_assert(takes_paths<Literal, Literal>);
static_assert(takes_paths<std::string, std::string>);
static_assert(takes_paths<std::string_view, std::string_view>);
static_assert(takes_paths<fs::path, fs::path>);
static_assert(takes_paths<fs::path, Literal>);
static_assert(takes_paths<Literal, fs::path>);
static_assert(takes_paths<std::string, fs::path>);
static_assert(takes_paths<fs::path, std::string_view>);
static_assert(takes_paths<const char*, fs::path>);
// The lists of the pipelined status query, as braces and as vectors of either kind.
static_assert(requires(Helper & h) {
  h.stat_many({"a", "b"});
  h.stat_many({"a", "b"}, false);
  h.stat_many(std::vector<std::string>{"a"});
  h.stat_many(std::vector<fs::path>{"a"}, false);
});
// Not a path: refused at compile time, not turned into one.
template <class T>
concept stat_takes = requires(Helper& h, const T& t) {
  h.stat(t);
};
static_assert(!stat_takes<int>);
static_assert(!stat_takes<std::vector<fs::path>>);

TEST(PathForms, EachFormReachesTheSameFile) {
  TempDir dir;
  write_file(dir / "f", "data");
  Helper h = start_helper();
  const std::string name = dir / "f";
  const fs::path as_path = dir.path() / "f";
  for (const StatReply& r :
       {h.stat(name.c_str()), h.stat(name), h.stat(std::string_view(name)), h.stat(as_path)}) {
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.st.st_size, 4);
  }
  // Mixed forms in a call of two paths, and the pipelined list.
  ASSERT_TRUE(h.rename(as_path, name + ".moved").ok());
  ASSERT_TRUE(h.link(std::string(name + ".moved"), dir.path() / "g").ok());
  std::vector<StatReply> both = h.stat_many(std::vector<fs::path>{as_path, dir.path() / "g"});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].error, ENOENT);
  EXPECT_TRUE(both[1].ok());
  ListReply listed = h.list_directory(dir.path());
  EXPECT_EQ(listed.names.size(), 4u);  // ".", "..", "f.moved", "g"
  // A path's bytes are sent as they stand, not normalised.
  EXPECT_TRUE(h.stat(dir.path() / "." / "g").ok());
  EXPECT_EQ(h.stat(fs::path(name + ".moved/")).error, ENOTDIR);
}

TEST(PathForms, ResultsGiveTheirErrorAsAnErrorCode) {
  TempDir dir;
  Helper h = start_helper();
  StatReply missing = h.stat(dir.path() / "missing");
  EXPECT_EQ(missing.code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(h.stat(dir.path()).code());
  Status exists = h.mkdir(dir.path(), 0700);
  EXPECT_EQ(exists.code(), std::errc::file_exists);
  try {
    throw std::system_error(exists.code(), "mkdir");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  EntryReply no_listing = h.readdir();
  EXPECT_EQ(no_listing.code(), std::errc::bad_file_descriptor);
  DataReply not_a_link = h.readlink(dir.path());
  EXPECT_EQ(not_a_link.code(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace zfa::test
