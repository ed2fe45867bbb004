// SPDX-License-Identifier: MIT
// The pipelined calls of the client library: their results must be exactly those of the
// one-at-a-time calls, whatever the window held when the sequence ended.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

std::string random_bytes(size_t n) {
  std::mt19937_64 gen(n);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

// The names as this process's own directory stream gives them.
std::vector<std::string> platform_listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d))
    names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

std::vector<std::string> one_at_a_time_listing(Helper& h, const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_EQ(h.opendir(dir).result, 0);
  for (EntryReply e = h.readdir(); !e.end(); e = h.readdir())
    names.push_back(e.name);
  EXPECT_TRUE(h.closedir().ok());
  return names;
}

// Every frame of one conversation, as the trace hook saw it.
struct Frames {
  std::vector<std::pair<Direction, std::string>> all;
  void attach(Helper& h) {
    h.set_trace([this](Direction d, std::string_view f) { all.emplace_back(d, std::string(f)); });
  }
  std::vector<std::string> replies_to(uint32_t code) const {
    std::vector<std::string> out;
    for (const auto& [d, f] : all) {
      RequestHeader hd;
      std::memcpy(&hd, f.data(), sizeof hd);
      if (d == Direction::reply && hd.code == code) out.push_back(f);
    }
    return out;
  }
};

TEST(ListDirectory, ThousandsOfEntriesMatchOneAtATimeCallsInPlatformOrder) {
  TempDir dir;
  for (int i = 0; i < 3000; ++i)
    write_file(dir / ("entry-" + std::to_string(i)), "");
  ::mkdir((dir / ".hidden").c_str(), 0700);
  const std::vector<std::string> expected = platform_listing(dir.path().string());
  ASSERT_EQ(expected.size(), 3003u);
  for (Transport transport : {Transport::pipes, Transport::socket}) {
    SCOPED_TRACE(transport == Transport::pipes ? "pipes" : "socket");
    Options o = helper_options();
    o.transport = transport;
    Helper h = start_helper(o);
    ListReply listing = h.list_directory(dir.path().string());
    EXPECT_EQ(listing.result, 0);
    EXPECT_EQ(listing.error, 0);
    EXPECT_EQ(listing.names, expected);
    EXPECT_EQ(listing.names, one_at_a_time_listing(h, dir.path().string()));
  }
}

TEST(ListDirectory, RequestsPastTheEndAreAnsweredWithTheEndAndTheListingIsClosed) {
  TempDir dir;
  write_file(dir / "a", "");
  write_file(dir / "b", "");
  Helper h = start_helper();
  Frames frames;
  frames.attach(h);
  ListReply listing = h.list_directory(dir.path().string());
  ASSERT_EQ(listing.result, 0);
  EXPECT_EQ(listing.names, platform_listing(dir.path().string()));

  // The window overshoots a four-entry listing: every reply after the names is the end again.
  std::vector<std::string> replies = frames.replies_to(REQ_READDIR);
  ASSERT_GT(replies.size(), listing.names.size() + 1);
  const std::string end_reply =
      Reply{{12, REQ_READDIR}, std::string(4, '\xff') + std::string(8, '\0')}.bytes();
  for (size_t i = listing.names.size(); i < replies.size(); ++i)
    EXPECT_EQ(replies[i], end_reply) << "reply " << i;
  EXPECT_EQ(frames.replies_to(REQ_CLOSEDIR).size(), 1u);
  EntryReply after = h.readdir();
  EXPECT_FALSE(after.listing_open);
  EXPECT_EQ(after.error, EBADF);
}

TEST(ListDirectory, DirectoryThatCannotBeOpenedReportsTheOpenAndLeavesTheHelperServing) {
  TempDir dir;
  write_file(dir / "file", "x");
  const struct {
    std::string path;
    int error;
  } cases[] = {{dir / "missing", ENOENT}, {dir / "file", ENOTDIR}};
  Helper h = start_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ListReply listing = h.list_directory(c.path);
    EXPECT_EQ(listing.result, -1);
    EXPECT_EQ(listing.error, c.error);
    EXPECT_TRUE(listing.names.empty());
  }
  h.echo();
  EXPECT_EQ(h.list_directory(dir.path().string()).names.size(), 3u);
}

// The calling thread's scheduling is the caller's: a pipelined call never changes it, not even
// while it runs (the trace hook looks from inside the call).
TEST(Pipelined, TheCallersSchedulingIsLeftAlone) {
  TempDir dir;
  write_file(dir / "f", pattern(100));
  Helper h = start_helper();
  std::vector<int> seen;
  h.set_trace([&](Direction, std::string_view) { seen.push_back(sched_getscheduler(0)); });
  ASSERT_GE(h.open(dir / "f", O_RDWR).result, 0);
  h.list_directory(dir.path().string());
  h.stat_many({dir / "f", dir / "g"});
  h.read_file();
  h.write_file("more");
  ASSERT_FALSE(seen.empty());
  for (int policy : seen)
    EXPECT_EQ(policy, SCHED_OTHER);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// Asked for, the batch policy holds while the call is in flight and is given back after it.
TEST(Pipelined, BatchSchedulingWhenAskedForLastsAsLongAsTheCall) {
  TempDir dir;
  Options o = helper_options();
  o.batch_scheduling = true;
  Helper h = start_helper(o);
  std::vector<int> seen;
  h.set_trace([&](Direction, std::string_view) { seen.push_back(sched_getscheduler(0)); });
  h.stat_many({dir.path().string(), dir / "x"});
  ASSERT_FALSE(seen.empty());
  for (int policy : seen)
    EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(StatMany, EachReplyIsThatOfItsOwnQuery) {
  TempDir dir;
  write_file(dir / "file", "12345");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    for (const char* name : {"file", "link", "dangling", "missing", ""})
      paths.push_back(*name ? dir / name : dir.path().string());
  }
  Helper h = start_helper();
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "stat" : "lstat");
    std::vector<StatReply> many = h.stat_many(paths, follow);
    ASSERT_EQ(many.size(), paths.size());
    for (size_t i = 0; i < paths.size(); i += 37) {
      StatReply one = follow ? h.stat(paths[i]) : h.lstat(paths[i]);
      EXPECT_EQ(many[i].result, one.result) << paths[i];
      EXPECT_EQ(many[i].error, one.error) << paths[i];
      EXPECT_EQ(std::memcmp(&many[i].st, &one.st, sizeof one.st), 0) << paths[i];
    }
    EXPECT_EQ(many[0].st.st_size, 5);
    EXPECT_EQ(many[1].st.st_size, follow ? 5 : 4);  // the target, or the link's own "file"
    EXPECT_EQ(many[2].error, follow ? ENOENT : 0);
    EXPECT_EQ(many[3].error, ENOENT);
  }
  EXPECT_TRUE(h.stat_many({}).empty());
}

TEST(ReadFile, ReadsFromThePositionToTheEndAcrossSeveralWindows) {
  TempDir dir;
  const std::string content = random_bytes(3 * kTransferLimit + 12345);
  write_file(dir / "big", content);
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "big", O_RDONLY).result, 0);
  DataReply all = h.read_file();
  EXPECT_EQ(all.result, 0);
  EXPECT_EQ(all.error, 0);
  EXPECT_TRUE(all.data == content);

  ASSERT_EQ(h.seek(kTransferLimit + 7, SEEK_SET).position, kTransferLimit + 7);
  DataReply rest = h.read_file();
  EXPECT_TRUE(rest.data == content.substr(kTransferLimit + 7));
  EXPECT_EQ(h.read_file().data, "");  // already at the end
}

// Kept, handed to a sink, or written to a descriptor (spliced to a file, or copied to one opened
// for appending, which takes no splice), over pipes and a socket, with pauses tolerated or not:
// the same bytes from the position to the end, and the position left at the end.
TEST(ReadFile, EveryFormGivesTheSameBytesAndLeavesThePositionAtTheEnd) {
  TempDir dir;
  const std::string content = random_bytes(5 * (1 << 20) + 4321);
  write_file(dir / "big", content);
  const size_t from = 777;
  enum class Form { whole, sink, spliced, appended };
  for (Transport transport : {Transport::pipes, Transport::socket}) {
    for (bool tolerate : {false, true}) {
      for (Form form : {Form::whole, Form::sink, Form::spliced, Form::appended}) {
        SCOPED_TRACE(::testing::Message()
                     << "socket " << (transport == Transport::socket) << ", tolerate " << tolerate
                     << ", form " << static_cast<int>(form));
        Options o = helper_options();
        o.transport = transport;
        o.tolerate_pauses = tolerate;
        Helper h = start_helper(o);
        ASSERT_GE(h.open(dir / "big", O_RDONLY).result, 0);
        ASSERT_EQ(h.seek(from, SEEK_SET).position, static_cast<int64_t>(from));
        std::string got;
        Status s;
        if (form == Form::whole) {
          DataReply r = h.read_file();
          s = r;
          got = r.data;
        } else if (form == Form::sink) {
          s = h.read_file([&](std::string_view piece) { got.append(piece); });
        } else {
          const std::string out = dir / "out";
          int flags = O_WRONLY | O_CREAT | O_TRUNC | (form == Form::appended ? O_APPEND : 0);
          int fd = ::open(out.c_str(), flags, 0600);
          ASSERT_GE(fd, 0);
          s = h.read_file(fd);
          ::close(fd);
          got = zfa::test::read_file(out);
        }
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.error, 0);
        EXPECT_TRUE(got == content.substr(from)) << got.size() << " bytes";
        EXPECT_EQ(h.seek(0, SEEK_CUR).position, static_cast<int64_t>(content.size()));
      }
    }
  }
}

// A descriptor that is a pipe with no reader left, SIGPIPE at its default disposition: the data
// spliced to it (pipes) or copied to it (a socket) fails with EPIPE, which read_file(int) throws
// as std::system_error, and the process lives on; the conversation has ended. Each case runs in a
// child process, so that the signal, should it come, ends only that child.
TEST(ReadFile, IntoAPipeWithoutAReaderThrowsEpipeAndTheCallerLives) {
  TempDir dir;
  write_file(dir / "big", random_bytes(3 << 20));
  for (Transport transport : {Transport::pipes, Transport::socket}) {
    SCOPED_TRACE(transport == Transport::socket ? "socket: copied" : "pipes: spliced");
    EXPECT_EXIT(
        {
          signal(SIGPIPE, SIG_DFL);
          Options o = helper_options();
          o.transport = transport;
          Helper h = start_helper(o);
          if (h.open(dir / "big", O_RDONLY).result < 0) _exit(2);
          int p[2];
          if (pipe(p) != 0) _exit(3);
          ::close(p[0]);
          try {
            h.read_file(p[1]);
          } catch (const std::system_error& e) {
            if (e.code().value() != EPIPE) _exit(4);
            try {
              h.echo();
            } catch (const ChannelError&) {
              _exit(0);
            }
            _exit(5);
          }
          _exit(1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A file that grows while it is read: each read_file returns what lock-step reads would, and
// leaves the position right after the bytes it returned.
TEST(ReadFile, GrowingFileGivesWhatLockStepReadsGivePositionIncluded) {
  TempDir dir;
  const std::string path = dir / "growing";
  write_file(path, "");
  const std::string content = pattern(4 << 20);
  std::atomic<bool> done{false};
  std::thread appender([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    for (size_t at = 0; at < content.size(); at += 1000) {
      (void)!::write(fd, content.data() + at, std::min<size_t>(1000, content.size() - at));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ::close(fd);
    done = true;
  });
  Helper h = start_helper();
  ASSERT_GE(h.open(path, O_RDONLY).result, 0);
  std::string got;
  for (int i = 0; !done; ++i) {
    DataReply r = h.read_file();
    ASSERT_EQ(r.result, 0);
    got += r.data;
    ASSERT_EQ(h.seek(0, SEEK_CUR).position, static_cast<int64_t>(got.size())) << "read_file " << i;
  }
  appender.join();
  got += h.read_file().data;
  EXPECT_TRUE(got == content) << got.size() << " of " << content.size() << " bytes";
}

TEST(ReadFile, FailedReadIsReportedWithNoData) {
  TempDir dir;
  Helper h = start_helper();
  ASSERT_GE(h.open(dir.path().string(), O_RDONLY | O_DIRECTORY).result, 0);
  DataReply r = h.read_file();
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, EISDIR);
  EXPECT_EQ(r.data, "");
  ASSERT_TRUE(h.close().ok());
  r = h.read_file();
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, EBADF);
}

// By name: opened, read whole and closed in one call, whatever step fails; no current file is
// left behind, not even the one there was before.
TEST(ReadFile, ByNameOpensReadsAndClosesInOneCall) {
  TempDir dir;
  const std::string content = random_bytes(2 * kTransferLimit + 77);
  write_file(dir / "f", content);
  write_file(dir / "other", "other");
  Helper h = start_helper();
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c :
       {Case{dir / "f", 0}, Case{dir / "missing", ENOENT}, Case{dir.path().string(), EISDIR}}) {
    SCOPED_TRACE(c.path);
    ASSERT_GE(h.open(dir / "other", O_RDONLY).result, 0);
    DataReply r = h.read_file(std::filesystem::path(c.path));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ok(), c.error == 0);
    EXPECT_TRUE(r.data == (c.error == 0 ? content : "")) << r.data.size() << " bytes";
    EXPECT_EQ(h.read(1).error, EBADF) << "a current file was left";
  }
  EXPECT_TRUE(h.read_file(dir / "f").data == content);
}

TEST(WriteFile, WritesEveryChunkInOrderAtThePosition) {
  TempDir dir;
  const std::string content = random_bytes(2 * kTransferLimit + 999);
  write_file(dir / "out", "head:");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "out", O_WRONLY).result, 0);
  ASSERT_EQ(h.seek(0, SEEK_END).position, 5);
  WriteReply w = h.write_file(content);
  EXPECT_TRUE(w.complete(content));
  EXPECT_EQ(w.written, content.size());
  EXPECT_EQ(w.result, 999);  // the last chunk's count
  EXPECT_TRUE(read_file(dir / "out") == "head:" + content);

  WriteReply nothing = h.write_file("");
  EXPECT_TRUE(nothing.ok());
  EXPECT_EQ(nothing.written, 0u);
}

// The helper may not grow a file beyond 15 MiB: the second chunk is written short, and nothing is
// sent after it: 15 MiB written, as one-at-a-time writes would.
TEST(WriteFile, ShortChunkInTheMiddleOfTheWindowStopsWhereOneAtATimeCallsStop) {
  TempDir dir;
  static constexpr uint64_t limit = kTransferLimit + kTransferLimit / 2;
  Options o = helper_options();
  o.before_exec = [] {
    rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, SIG_IGN);  // a write at the limit then fails with EFBIG
  };
  const std::string content = random_bytes(4 * kTransferLimit);
  Helper h = start_helper(o);
  Frames frames;
  frames.attach(h);
  ASSERT_GE(h.open(dir / "out", O_WRONLY | O_CREAT, 0644).result, 0);
  WriteReply w = h.write_file(content);
  EXPECT_FALSE(w.complete(content));
  EXPECT_EQ(w.written, limit);
  EXPECT_EQ(w.result, static_cast<int32_t>(kTransferLimit / 2));
  EXPECT_EQ(w.error, 0);
  EXPECT_TRUE(read_file(dir / "out") == content.substr(0, limit));
  EXPECT_EQ(frames.replies_to(REQ_WRITE).size(), 2u) << "a chunk was sent behind the short one";
  EXPECT_EQ(h.fstat().st.st_size, static_cast<off_t>(limit));
}

TEST(WriteFile, FailingFirstChunkWritesNothing) {
  TempDir dir;
  write_file(dir / "ro", "keep");
  Helper h = start_helper();
  ASSERT_GE(h.open(dir / "ro", O_RDONLY).result, 0);
  WriteReply w = h.write_file(random_bytes(3 * kTransferLimit));
  EXPECT_EQ(w.result, -1);
  EXPECT_EQ(w.error, EBADF);
  EXPECT_EQ(w.written, 0u);
  EXPECT_EQ(read_file(dir / "ro"), "keep");
}

}  // namespace
}  // namespace zfa::test
