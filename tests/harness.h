// Test harness: starts the real helper through the client library.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zfa/client.h"

namespace zfa::test {

using namespace std::chrono_literals;

inline Options helper_options() {
  Options o;
  o.program = ZFA_TEST_HELPER;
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
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from one position to the next, so that a shifted or partial copy shows.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

}  // namespace zfa::test
