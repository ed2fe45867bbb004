// SPDX-License-Identifier: MIT
// replace_file: new content under a fresh name beside the target and one rename over it. The
// target holds the old content or the new whatever happens, with exactly the mode asked for,
// and a failure leaves nothing behind.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

// Runs a real helper process through replace_file and checks the directory afterwards: content,
// mode, owner, surviving links and leftover names. helper_with_mask sets the umask, and optionally
// limits or environment, just before exec, so the helper inherits them. Trace callbacks watch
// frames as they pass, which lets a test read the helper's open descriptors in the middle of a
// write or kill it before a chosen request. Each scenario gets its own TempDir, so a leftover
// belongs to the call under test.
Helper helper_with_mask(mode_t mask, std::function<void()> extra = {}) {
  Options o = helper_options();
  o.before_exec = [mask, extra] {
    umask(mask);
    if (extra) extra();
  };
  return start_helper(o);
}

// Every name in dir but the ones given.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> found;
  // Lists one level only, but includes names that begin with a dot, which the fresh files do.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
  }
  return found;
}

mode_t mode_of(const std::string& path) {
  // Zeroed first, so a failed lstat yields 0, which equals no expected mode. lstat also shows a
  // symlink as itself, not as its target.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

TEST(ReplaceFile, TheTargetGetsTheNewContentWithExactlyTheMode) {
  for (bool durable : {false, true}) {
    // Both masks take bits from 0664: 022 would leave 0644 and 077 would leave 0600. The exact
    // mode therefore can't come from the creating open alone.
    for (mode_t mask : {022, 077}) {
      // The mask is printed in decimal, so 022 shows as 18 and 077 as 63.
      SCOPED_TRACE(std::string(durable ? "durable" : "plain") + ", mask " + std::to_string(mask));
      TempDir dir;
      const std::string target = dir / "target";
      write_file(target, "old content");
      // A second name for the old inode tells a rename from a rewrite in place, which would change
      // the content under both names.
      ASSERT_EQ(::link(target.c_str(), (dir / "other-link").c_str()), 0);
      Helper h = helper_with_mask(mask);
      ReplaceReply r = h.replace_file(target, "new", 0664, durable);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.failed_step, ReplaceReply::Step::none);
      EXPECT_EQ(read_file(target), "new");
      // The whole st_mode is compared, so the file type and the absence of setuid, setgid and
      // sticky bits are checked too.
      EXPECT_EQ(mode_of(target), S_IFREG | 0664);
      EXPECT_EQ(read_file(dir / "other-link"), "old content") << "another hard link keeps it";
      EXPECT_EQ(others(dir.path(), {"target", "other-link"}), std::vector<std::string>{});
      EXPECT_EQ(h.fstat().error, EBADF) << "the current file is left closed";
    }
  }
}

TEST(ReplaceFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  write_file(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  // The longest name there is: the fresh name beside it is cut to fit.
  const std::string longest(255, 'n');
  write_file(dir / longest, "old");
  Helper h = start_helper();
  ASSERT_TRUE(h.replace_file(dir.path() / "link", "new", 0600).ok());
  // symlink_status does not follow, so this fails if the link is still there, while read_file
  // below would read through it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "link")));
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
  ReplaceReply r = h.replace_file(dir / longest, "new", 0600);
  ASSERT_TRUE(r.ok()) << r.error;
  // A leading dot, ".zfa-" and six characters add 12 to the target's name, so 255 would become 267
  // if it were not cut.
  EXPECT_LE(fs::path(r.fresh_name).filename().native().size(), 255u);
  EXPECT_EQ(read_file(dir / longest), "new");
}

// The flags of the helper's descriptor of the fresh file, read while a write is on its way.
int fresh_file_flags(pid_t pid) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(fds)) {
    std::error_code ec;
    // A descriptor can vanish between the listing and this call. The error code overload then
    // gives an empty path, which is skipped instead of throwing.
    if (fs::read_symlink(e.path(), ec).native().find(".zfa-") == std::string::npos) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().native());
    for (std::string key; info >> key;) {
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        // fdinfo prints the open flags in octal, hence base 8.
        return static_cast<int>(std::stoul(octal, nullptr, 8));
      }
    }
  }
  return -1;
}

// With the mask taking no bits (the fresh file opened with O_DSYNC) and taking some (made by
// mkstemp and opened again).
TEST(ReplaceFile, DurableDataAreWrittenThroughAnOdsyncDescriptor) {
  for (bool durable : {false, true}) {
    // Mode 0644 passes 022 untouched but would lose bits to 077, so the two masks reach the two
    // ways of creating the file.
    for (mode_t mask : {022, 077}) {
      SCOPED_TRACE(std::string(durable ? "durable" : "plain") + ", mask " + std::to_string(mask));
      TempDir dir;
      Helper h = helper_with_mask(mask);
      std::vector<int> flags;
      h.set_trace([&](Direction d, std::string_view frame) {
        RequestHeader header;
        // Copied out because the frame's bytes need not be aligned for a RequestHeader.
        std::memcpy(&header, frame.data(), sizeof header);
        if (d == Direction::request && header.code == REQ_WRITE)
          flags.push_back(fresh_file_flags(h.pid()));
      });
      ASSERT_TRUE(h.replace_file(dir / "target", pattern(100), 0644, durable).ok());
      ASSERT_EQ(flags.size(), 1u);
      // Must come before the flag test: -1 has every bit set and would pass for O_DSYNC.
      ASSERT_NE(flags[0], -1);
      EXPECT_EQ((flags[0] & O_DSYNC) != 0, durable);
    }
  }
}

TEST(ReplaceFile, AFailureTheHelperAnswersNamesItsStepAndLeavesNothing) {
  using Step = ReplaceReply::Step;
  struct Case {
    const char* what;
    std::string name;  // under the test directory
    bool durable;
    bool size_limit;  // writes beyond 1000 bytes fail with EFBIG instead of raising SIGXFSZ
    Step step;
    int error;
  };
  const Case cases[] = {
      {"missing directory", "missing/target", false, false, Step::create, ENOENT},
      {"missing directory, durable", "missing/target", true, false, Step::create, ENOENT},
      {"a directory at the target", "dir", false, false, Step::rename, EISDIR},
      {"a directory at the target, durable", "dir", true, false, Step::rename, EISDIR},
      {"a write past the file size limit", "target", false, true, Step::write, EFBIG},
      {"a write past the file size limit, durable", "target", true, true, Step::write, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir.path() / "dir");
    write_file(dir / "target", "old content");
    // Ignored signals and resource limits both survive exec, so they hold in the helper and leave
    // the test process alone.
    Helper h = helper_with_mask(022, [limited = c.size_limit] {
      if (!limited) return;
      signal(SIGXFSZ, SIG_IGN);
      // On Linux a write that crosses the limit is cut short, and only one starting at the limit
      // gets EFBIG. Of 5000 bytes, 1000 can land first, so the failure comes with a partly written
      // fresh file to remove.
      rlimit limit{1000, 1000};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    ReplaceReply r = h.replace_file(dir / c.name, pattern(5000), 0644, c.durable);
    EXPECT_EQ(r.failed_step, c.step);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.code(), std::error_code(c.error, std::generic_category()));
    EXPECT_FALSE(r.fresh_left);
    // Once the fresh file has been created its name is reported, even though the file itself is
    // gone again.
    EXPECT_EQ(r.fresh_name.empty(), c.step == Step::create);
    EXPECT_EQ(read_file(dir / "target"), "old content");
    EXPECT_TRUE(fs::is_directory(dir.path() / "dir"));
    EXPECT_EQ(others(dir.path(), {"target", "dir"}), std::vector<std::string>{});
  }
}

TEST(ReplaceFile, AFailedStepPrintsAsItsName) {
  using Step = ReplaceReply::Step;
  const std::pair<Step, std::string> names[] = {{Step::none, "none"},     {Step::name, "name"},
                                                {Step::create, "create"}, {Step::write, "write"},
                                                {Step::close, "close"},   {Step::rename, "rename"}};
  for (const auto& [step, name] : names) {
    std::ostringstream printed;
    printed << step;
    EXPECT_EQ(printed.str(), name);
    EXPECT_EQ(to_string(step), name);
  }
}

TEST(ReplaceFile, APathThatNamesNoFileIsRefusedWithNothingSent) {
  Helper h = start_helper();
  int frames = 0;
  // Counts both directions, so zero means that neither a request nor a reply passed.
  h.set_trace([&](Direction, std::string_view) { ++frames; });
  for (const char* path : {"", "/tmp/", "/tmp/.", "/tmp/..", "."}) {
    SCOPED_TRACE(path);
    ReplaceReply r = h.replace_file(path, "x", 0644);
    EXPECT_EQ(r.failed_step, ReplaceReply::Step::name);
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.error, 0);
  }
  EXPECT_EQ(frames, 0);
}

// The helper is killed before its Nth request, for every N that the call makes: the target holds
// the old content or the new, and what else remains is a fresh name of the documented pattern.
TEST(ReplaceFile, AKillAtEveryStepLeavesTheOldContentOrTheNewNeverAMix) {
  const std::string old_content = "old content";
  const std::string new_content = pattern(25 << 20);  // three writes
  const std::regex fresh(R"(\.target\.zfa-[A-Za-z0-9]{6})");
  for (bool durable : {false, true}) {
    for (mode_t mask : {022, 077}) {
      int saw_old = 0, saw_new = 0;
      // No upper bound is needed: once kill_at exceeds the number of requests the call makes, the
      // kill never fires, the call succeeds and the loop breaks.
      for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE(std::string(durable ? "durable" : "plain") + ", mask " + std::to_string(mask) +
                     ", killed before request " + std::to_string(kill_at));
        ASSERT_LT(kill_at, 20) << "the call never ended by itself";
        TempDir dir;
        const std::string target = dir / "target";
        write_file(target, old_content);
        Helper h = helper_with_mask(mask);
        int requests = 0;
        h.set_trace([&](Direction d, std::string_view) {
          if (d == Direction::request && ++requests == kill_at) ::kill(h.pid(), SIGKILL);
        });
        bool ended_by_itself = false;
        // Killing the helper breaks the conversation, and the resulting ChannelError is expected.
        // Any other exception still fails the test.
        try {
          ended_by_itself = h.replace_file(target, new_content, 0640, durable).ok();
        } catch (const ChannelError&) {
        }
        const std::string now = read_file(target);
        EXPECT_TRUE(now == old_content || now == new_content) << now.size() << " bytes";
        (now == old_content ? saw_old : saw_new)++;
        // Leftovers are allowed here, unlike after an answered failure, since a killed helper
        // can't remove its fresh file.
        for (const std::string& name : others(dir.path(), {"target"}))
          EXPECT_TRUE(std::regex_match(name, fresh)) << name;
        if (ended_by_itself) {
          EXPECT_EQ(now, new_content);
          break;
        }
      }
      // At least three kills must have come before the rename, which shows that the loop really
      // hit the early steps. The final, undisturbed run alone accounts for one new content.
      EXPECT_GT(saw_old, 2);
      EXPECT_GT(saw_new, 0);
    }
  }
}

TEST(ReplaceFile, TheNewFileBelongsToTheIdentityInForce) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  fs::create_directory(dir.path() / "open");
  // Mode 0777 without the sticky bit lets another user rename over root's file, since that needs
  // write permission on the directory, not on the file.
  fs::permissions(dir.path() / "open", fs::perms::all);
  fs::create_directory(dir.path() / "closed");
  write_file(dir / "open/target", "root's");
  Helper h = helper_with_mask(022, [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); });
  ASSERT_TRUE(h.set_identity(65534, 65534).ok());
  ASSERT_TRUE(h.replace_file(dir / "open/target", "nobody's", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "open/target").c_str(), &st), 0);
  // The old file was root's, so these ids show that the owner comes from the creating process and
  // is not copied from the target.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The directory "closed" was made by root and not opened up, so creating the fresh file is
  // already refused and no rename is tried.
  ReplaceReply r = h.replace_file(dir / "closed/target", "x", 0600);
  EXPECT_EQ(r.failed_step, ReplaceReply::Step::create);
  EXPECT_EQ(r.error, EACCES);
}

}  // namespace
}  // namespace zfa::test
