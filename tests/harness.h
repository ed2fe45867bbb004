// SPDX-License-Identifier: MIT
// Test harness: starts the real helper through the client library.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "zfa/client.h"

namespace zfa::test {

using namespace std::chrono_literals;

// The words of $ZFA_TEST_WRAPPER, which the CI's valgrind pass sets to run every helper of the
// tests under memcheck. Only the tests read it; the library reads no environment.
inline std::vector<std::string> test_wrapper() {
  std::vector<std::string> words;
  if (const char* w = std::getenv("ZFA_TEST_WRAPPER")) {
    std::istringstream in(w);
    for (std::string word; in >> word;)
      words.push_back(word);
  }
  return words;
}

// True in a build under AddressSanitizer, whose allocator and shadow memory some tests must
// allow for.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Under AddressSanitizer, confined helpers run without leak detection, which stops the process
// from a thread of its own through ptrace, both refused by the filter (unconfined helpers check
// for leaks). Their environment is this process's: the options are added to it once.
inline void allow_confined_sanitizer() {
  if (!kAddressSanitizer) return;
  static const bool once = [] {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr ? std::string(asan) + ":" : std::string();
    return setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1) == 0;
  }();
  (void)once;
}

// $ZFA_TEST_CONFINE set (and not "0"): the suite's second pass, every helper confined.
inline bool test_confined() {
  const char* c = std::getenv("ZFA_TEST_CONFINE");
  const bool confined = c != nullptr && std::string_view(c) != "0";
  if (confined) allow_confined_sanitizer();
  return confined;
}

inline Options helper_options() {
  Options o;
  o.program = ZFA_TEST_HELPER;
  o.wrapper = test_wrapper();
  o.confine = test_confined();
  o.reply_timeout = 60s;
  return o;
}

inline Helper start_helper(Options o = helper_options()) {
  return Helper::start(o);
}

// A fresh directory, removed with everything below it at the end. Mode 0711 so that a switched
// identity can pass through it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zfa-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0711));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // A tester who is not root cannot empty a folder that a case closed: open each on the way.
    namespace fs = std::filesystem;
    ::chmod(path_.c_str(), S_IRWXU);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), S_IRWXU);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A folder on another file system than `here` (under /dev/shm), given to `owner` when one is
// named, removed at the end; empty when there is none.
struct OtherFileSystem {
  std::string path;
  explicit OtherFileSystem(const std::string& here, uid_t owner = static_cast<uid_t>(-1)) {
    char pattern[] = "/dev/shm/zfa-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    struct stat a {
    }, b{};
    const bool given = owner == static_cast<uid_t>(-1) || ::chown(pattern, owner, owner) == 0;
    if (::stat(here.c_str(), &a) == 0 && ::stat(pattern, &b) == 0 && a.st_dev != b.st_dev &&
        given) {
      path = pattern;
    } else {
      ::rmdir(pattern);
    }
  }
  ~OtherFileSystem() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;
};

// The programs that a test runs: the built ones by default.
struct Programs {
  std::string zfa = ZFA_TEST_ZFA;
  std::string helper = ZFA_TEST_HELPER;
  std::string library_dir;  // when set, zfa loads libzfa from here (LD_LIBRARY_PATH)
  bool confine = true;      // false: --no-confine, for a stand-in that starts threads
};

// Copies of the built helper, zfa and libzfa for a child that drops root before it runs them.
// The build tree may lie under a folder that only its owner can enter (/root and new home
// folders are 0700), which such a child cannot pass, so the copies lie in a fresh 0711 folder of
// the temporary directory, made once per test program and removed at its end by the process that
// made it (not by a forked child that exits). zfa's run path names the build tree, so the child
// is told where the copied library is.
class ReachableCopies {
 public:
  static const Programs& get() {
    static ReachableCopies copies;
    return copies.programs_;
  }
  ~ReachableCopies() {
    if (getpid() != maker_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  ReachableCopies() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zfa-programs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms(0711));
    Dl_info library{};
    if (dladdr(reinterpret_cast<void*>(&default_helper_program), &library) == 0 ||
        library.dli_fname == nullptr)
      throw std::runtime_error("cannot tell where libzfa was loaded from");
    programs_.zfa = copy(ZFA_TEST_ZFA);
    programs_.helper = copy(ZFA_TEST_HELPER);
    copy(library.dli_fname);
    programs_.library_dir = dir_.string();
  }
  std::string copy(const std::filesystem::path& from) {
    namespace fs = std::filesystem;
    fs::path to = dir_ / from.filename();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to.string();
  }

  pid_t maker_ = getpid();
  std::filesystem::path dir_;
  Programs programs_;
};

inline const Programs& reachable_programs() {
  return ReachableCopies::get();
}

// The processes that this one started and has not reaped, from every thread.
inline size_t children_now() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;)
      ++n;
  }
  return n;
}

inline bool running_as_root() {
  return geteuid() == 0;
}

#define ZFA_REQUIRE_ROOT()                               \
  do {                                                   \
    if (!::zfa::test::running_as_root()) {               \
      GTEST_SKIP() << "needs root to switch identities"; \
    }                                                    \
  } while (0)

}  // namespace zfa::test

namespace zfa::test {

inline ExitStatus exited(int code) {
  ExitStatus s;
  s.exited = true;
  s.code = code;
  return s;
}

// How a helper ended by itself: its status, and the reply bytes it wrote that nobody read.
struct Ending {
  ExitStatus status;
  std::string unread;
};

inline Ending await_end(Helper& h, std::chrono::milliseconds limit = 15s) {
  auto status = h.wait_for(limit);
  if (!status) {
    ADD_FAILURE() << "the helper is still running after " << limit.count() << " ms";
    return {};
  }
  return {*status, h.unread_bytes()};
}

}  // namespace zfa::test

namespace zfa::test {

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// In bulk: a byte at a time, 10 MiB took seconds under the address sanitizer.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Bytes that differ from one position to the next, so that a shifted or partial copy shows.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

}  // namespace zfa::test

namespace zfa::test {

struct ZfaRun {
  int status = -1;  // -1 when zfa was ended by a signal
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// Runs zfa (with the built helper) on `args`, feeding `input` on standard input; collects
// standard output and error while it runs, in the C locale. `in_child` runs in the child just
// before zfa starts, to give it another standard output, identity or locale; a child that drops
// root runs reachable_programs().
inline ZfaRun run_zfa(const std::vector<std::string>& args, const std::string& input = "",
                      const std::function<void()>& in_child = {}, const Programs& programs = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> words{programs.zfa, "--helper", programs.helper};
  if (!programs.confine) words.push_back("--no-confine");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // --as switches the helper's ids
    setenv("LC_ALL", "C", 1);  // messages as in the C locale, whatever the tester's is
    if (!programs.library_dir.empty()) setenv("LD_LIBRARY_PATH", programs.library_dir.c_str(), 1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (in_child) in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  ZfaRun r;
  size_t fed = 0;
  if (input.empty()) close(in[1]);
  bool feeding = !input.empty(), out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                   {err_open ? err[0] : -1, POLLIN, 0},
                   {feeding ? in[1] : -1, POLLOUT, 0}};
    poll(p, 3, -1);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t k = read(p[i].fd, buf, sizeof buf);
      if (k > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (feeding && p[2].revents != 0) {
      ssize_t k = write(in[1], input.data() + fed, input.size() - fed);
      if (k > 0) fed += static_cast<size_t>(k);
      if (k < 0 || fed == input.size()) {
        close(in[1]);
        feeding = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int ws;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return r;
}

}  // namespace zfa::test
