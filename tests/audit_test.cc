// SPDX-License-Identifier: MIT
// The audit record: one per request once its reply is in, with the identity in force, the
// command, its paths and numbers and the outcome, never a byte of file data or a link's content;
// and zfa --audit, one JSON line per request.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kData = "DATA-NEVER-AUDITED";
constexpr std::string_view kTarget = "LINK-TARGET-NEVER-AUDITED";

std::optional<int64_t> number(const AuditRecord& r, std::string_view name) {
  for (const AuditRecord::Number& n : r.numbers)
    if (name == n.name) return n.value;
  return std::nullopt;
}

// Everything a record says, as bytes, to look for what must not be there.
std::string everything(const AuditRecord& r) {
  std::string all = r.command;
  for (const std::string& p : r.paths)
    all += "|" + p;
  return all;
}

Options auditing(std::vector<AuditRecord>& records) {
  Options o = helper_options();
  o.before_exec = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  o.audit = [&records](const AuditRecord& r) { records.push_back(r); };
  return o;
}

TEST(Audit, OneRecordPerRequestWithItsPathsNumbersAndOutcome) {
  TempDir dir;
  std::vector<AuditRecord> records;
  Helper h = start_helper(auditing(records));
  const std::string file = dir / "file", link = dir / "link";
  ASSERT_GE(h.open(file, O_WRONLY | O_CREAT, 0640).result, 0);
  ASSERT_EQ(h.write(kData).result, static_cast<int32_t>(kData.size()));
  ASSERT_EQ(h.pread(4, 2).error, EBADF);  // write-only: a failure is recorded as it came
  ASSERT_TRUE(h.close().ok());
  ASSERT_TRUE(h.symlink(kTarget, link).ok());
  ASSERT_EQ(h.readlink(link).data, kTarget);
  DataReply made = h.mkstemp(dir / "tmp.XXXXXX", 0600);
  ASSERT_GE(made.result, 0);
  ASSERT_EQ(h.seek(3, SEEK_SET).position, 3);
  ASSERT_EQ(h.stat_many({file, dir / "missing"}).size(), 2u);

  const std::vector<std::string> commands = {
      "REQ_OPEN",     "REQ_WRITE",   "REQ_PREAD", "REQ_CLOSE", "REQ_SYMLINK",
      "REQ_READLINK", "REQ_MKSTEMP", "REQ_SEEK",  "REQ_STAT",  "REQ_STAT"};
  ASSERT_EQ(records.size(), commands.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    const AuditRecord& r = records[i];
    EXPECT_EQ(r.command, commands[i]);
    EXPECT_EQ(r.uid, geteuid());
    EXPECT_EQ(r.gid, getegid());
    EXPECT_GE(r.duration.count(), 0);
    EXPECT_EQ(everything(r).find(kData), std::string::npos);
    EXPECT_EQ(everything(r).find(kTarget), std::string::npos);
  }
  EXPECT_EQ(records[0].paths, std::vector<std::string>{file});
  EXPECT_EQ(number(records[0], "flags"), O_WRONLY | O_CREAT);
  EXPECT_EQ(number(records[0], "mode"), 0640);
  EXPECT_EQ(number(records[1], "data"), static_cast<int64_t>(kData.size()));
  EXPECT_EQ(records[1].result, static_cast<int32_t>(kData.size()));
  EXPECT_EQ(number(records[2], "size"), 4);
  EXPECT_EQ(number(records[2], "offset"), 2);
  EXPECT_EQ(records[2].result, -1);
  EXPECT_EQ(records[2].error, EBADF);
  EXPECT_EQ(records[4].paths, std::vector<std::string>{link}) << "the content is not a path";
  EXPECT_EQ(records[5].paths, std::vector<std::string>{link});
  EXPECT_EQ(records[6].paths, (std::vector<std::string>{dir / "tmp.XXXXXX", made.data}));
  EXPECT_EQ(number(records[7], "position"), 3);
  EXPECT_EQ(records[9].paths, std::vector<std::string>{dir / "missing"});
  EXPECT_EQ(records[9].error, ENOENT);
}

TEST(Audit, RecordsTheIdentityInForceAfterEachSwitch) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  std::vector<AuditRecord> records;
  Helper h = start_helper(auditing(records));
  ASSERT_TRUE(h.set_identity(65534, 65533).ok());
  h.stat(dir.path());
  ASSERT_TRUE(h.set_identity(0, 0).ok());
  h.stat(dir.path());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].uid, 0u) << "the switch itself ran under the identity before it";
  EXPECT_EQ(number(records[0], "uid"), 65534);
  EXPECT_EQ(number(records[0], "gid"), 65533);
  EXPECT_EQ(records[1].uid, 65534u);
  EXPECT_EQ(records[1].gid, 65533u);
  EXPECT_EQ(records[3].uid, 0u);
  EXPECT_EQ(records[3].gid, 0u);

  // Started under other ids by before_exec: those are the start ids; a failed switch leaves
  // the ids unknown. The walk's helper is audited too.
  std::vector<AuditRecord> theirs;
  Options o = auditing(theirs);
  o.before_exec = [] {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (setgid(65533) != 0 || setuid(65534) != 0) _exit(126);
  };
  o.program = reachable_programs().helper;  // the build tree may be closed to that user
  Helper unprivileged = start_helper(o);
  unprivileged.stat(dir.path());
  unprivileged.walk(dir.path(), [](const WalkEntry&) { return WalkAction::go_on; });
  EXPECT_FALSE(unprivileged.set_identity(12345, 12345).ok());
  unprivileged.stat(dir.path());
  ASSERT_GE(theirs.size(), 4u);
  EXPECT_EQ(theirs[0].uid, 65534u);
  EXPECT_EQ(theirs[0].gid, 65533u);
  EXPECT_EQ(theirs[1].command, std::string("REQ_LSTAT")) << "the walk's first request";
  EXPECT_EQ(theirs[1].uid, 65534u);
  EXPECT_FALSE(theirs.back().uid.has_value());
  EXPECT_FALSE(theirs.back().gid.has_value());
}

// A whole-file read in each of its forms (kept, into a sink, spliced to a file, copied to one
// opened for appending): its reads are recorded one per request, what they read adds up to the
// file, and the request after them is recorded as itself.
TEST(Audit, WholeFileReadsInEveryFormAreRecordedOnePerRequest) {
  TempDir dir;
  const std::string content(3 * (1 << 20) + 5, 'r');
  write_file(dir / "big", content);
  enum class Form { whole, sink, spliced, appended };
  for (Form form : {Form::whole, Form::sink, Form::spliced, Form::appended}) {
    SCOPED_TRACE(static_cast<int>(form));
    std::vector<AuditRecord> records;
    Helper h = start_helper(auditing(records));
    ASSERT_GE(h.open(dir / "big", O_RDONLY).result, 0);
    Status s;
    if (form == Form::whole) {
      s = h.read_file();
    } else if (form == Form::sink) {
      s = h.read_file([](std::string_view) {});
    } else {
      int flags = O_WRONLY | O_CREAT | O_TRUNC | (form == Form::appended ? O_APPEND : 0);
      int fd = ::open((dir / "out").c_str(), flags, 0600);
      ASSERT_GE(fd, 0);
      s = h.read_file(fd);
      ::close(fd);
    }
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(h.close().ok());
    ASSERT_GE(records.size(), 4u);
    int64_t read = 0;
    for (size_t i = 1; i + 1 < records.size(); ++i) {
      if (records[i].command != std::string("REQ_READ")) continue;
      read += number(records[i], "read").value_or(0);
    }
    EXPECT_EQ(read, static_cast<int64_t>(content.size()));
    EXPECT_EQ(records.back().command, std::string("REQ_CLOSE"));
    EXPECT_EQ(records.back().result, 0);
  }
}

// The base64 of bytes, for comparison with the tool's output.
std::string base64(std::string_view s) {
  static const char* d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += d[(v >> 18) & 63];
    out += d[(v >> 12) & 63];
    out += i + 1 < s.size() ? d[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? d[v & 63] : '=';
  }
  return out;
}

TEST(ZfaAudit, AppendsOneJsonLinePerRequestWithPathsKeptExactly) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  const std::string open = dir / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  const std::string odd = open + "/caf\xc3\xa9-\xff\xfe";  // valid UTF-8, then two stray bytes
  const std::string log = dir / "audit.log";
  write_file(log, "earlier line\n");
  ZfaRun r = run_zfa({"--audit", log, "--as", "nobody", "put", odd}, std::string(kData));
  ASSERT_EQ(r.status, 0) << r.err;
  ZfaRun again = run_zfa({"--audit", log, "stat", odd});
  ASSERT_EQ(again.status, 0) << again.err;

  const std::string text = read_file(log);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << "appended";
  EXPECT_EQ(text.find(kData), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(text.substr(13));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  bool saw_switch = false, saw_write = false;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    EXPECT_NE(line.find("\"time\":\"20"), std::string::npos);
    EXPECT_NE(line.find("\"duration_ns\":"), std::string::npos);
    if (line.find("REQ_SET_IDENTITY") != std::string::npos) {
      saw_switch = true;
      EXPECT_NE(line.find("\"uid\":0,\"gid\":0,"), std::string::npos);
      EXPECT_NE(line.find("\"numbers\":{\"uid\":65534,\"gid\":65534}"), std::string::npos);
      continue;
    }
    // Every request of the first run after the switch ran as nobody; the second run as root.
    if (line.find("\"paths\":[\"" + open + "/caf\xc3\xa9-\\ufffd\\ufffd\"]") != std::string::npos) {
      EXPECT_NE(line.find("\"paths_base64\":[\"" + base64(odd) + "\"]"), std::string::npos);
    }
    if (line.find("REQ_WRITE") != std::string::npos) {
      saw_write = true;
      EXPECT_NE(line.find("\"uid\":65534,\"gid\":65534,"), std::string::npos);
      EXPECT_NE(line.find("\"data\":" + std::to_string(kData.size())), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_switch);
  EXPECT_TRUE(saw_write);
  EXPECT_NE(lines.back().find("\"uid\":0,\"gid\":0,\"command\":\"REQ_"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);

  // To standard error, and a file that cannot be opened is an error before anything runs.
  ZfaRun to_stderr = run_zfa({"--audit", "-", "stat", odd});
  EXPECT_EQ(to_stderr.status, 0);
  EXPECT_NE(to_stderr.err.find("{\"time\":"), std::string::npos) << to_stderr.err;
  ZfaRun nowhere = run_zfa({"--audit", dir / "missing/audit.log", "mkdir", dir / "made"});
  EXPECT_NE(nowhere.status, 0);
  EXPECT_FALSE(fs::exists(dir / "made"));
}

// A reader need not look up numbers: the error comes with its name, a mode also in octal.
TEST(ZfaAudit, NamesTheErrorBesideItsNumberAndGivesModesInOctal) {
  TempDir dir;
  ZfaRun r = run_zfa({"--audit", "-", "mkdir", "-m", "2751", dir / "d", dir / "d"});
  EXPECT_EQ(r.status, 1);
  const std::string failed =
      "\"result\":-1,\"error\":" + std::to_string(EEXIST) + ",\"error_name\":\"EEXIST\",";
  EXPECT_NE(r.err.find("\"mode\":" + std::to_string(02751) + ",\"mode_octal\":\"2751\"}"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"result\":0,\"error\":0,\"error_name\":null,"), std::string::npos);
}

// zfa, often run as root, appends only to a regular file of one name that its real user owns and
// no one else may write, never through a final link; a missing one it makes alone, mode 0600.
TEST(ZfaAudit, RefusesAFileThatAnotherCouldPlantOrWriteAndMakesAMissingOneAlone) {
  struct Planted {
    const char* what;
    std::function<void(const std::string& log, const std::string& victim)> plant;
    const char* why;
    bool needs_root = false;
  };
  const Planted cases[] = {
      {"a link to a file", [](auto& log, auto& victim) { fs::create_symlink(victim, log); },
       "it is a symbolic link"},
      {"a link to nothing yet",
       [](auto& log, auto& victim) {
         fs::remove(victim);
         fs::create_symlink(victim, log);
       },
       "it is a symbolic link"},
      {"a second name of a file",
       [](auto& log, auto& victim) { fs::create_hard_link(victim, log); }, "it has other names"},
      {"a file its group may write",
       [](auto& log, auto&) {
         write_file(log, "");
         fs::permissions(log, fs::perms(0620));
       },
       "others may write it"},
      {"a file of another user",
       [](auto& log, auto&) {
         write_file(log, "");
         fs::permissions(log, fs::perms(0600));
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       "it is owned by user 65534", true},
      {"a named pipe", [](auto& log, auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"a folder", [](auto& log, auto&) { fs::create_directory(log); }, "it is not a regular file"},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    TempDir dir;
    const std::string log = dir / "audit.log", victim = dir / "victim";
    write_file(victim, "before\n");
    fs::permissions(victim, fs::perms(0600));
    c.plant(log, victim);
    const bool victim_was_there = fs::exists(victim);
    ZfaRun r = run_zfa({"--audit", log, "mkdir", dir / "made"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "made")) << "ran unaudited";
    if (victim_was_there) {
      EXPECT_EQ(read_file(victim), "before\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "made through the link";
    }
  }

  // A missing file is made with exactly mode 0600, whatever the mask, and written.
  TempDir dir;
  const std::string log = dir / "audit.log";
  ZfaRun made = run_zfa({"--audit", log, "mkdir", dir / "made"}, "", [] { ::umask(0); });
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_NE(read_file(log).find("REQ_MKDIR"), std::string::npos);
}

}  // namespace
}  // namespace zfa::test
