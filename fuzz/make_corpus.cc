// SPDX-License-Identifier: MIT
// Writes the fuzzer's seed corpus: for every command code one stream of well-formed requests
// that reaches the command's handler with sensible fields. Paths are relative and name the
// fixture that every fuzzing input starts from (fixture.h); none leads out of the directory.
//
//   make_corpus DIR
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zfa/client.h"

namespace {

using zfa::Request;
using namespace zfa;

// Layout "S" in stream_check.cc. Fields go out in the order they are chained, here and in the
// builders below, so swapping two calls still compiles but puts the wrong bytes on the wire.
Request path_request(uint32_t code, std::string_view path) {
  return std::move(Request(code).field(path));
}

Request mode_path(uint32_t code, uint16_t mode, std::string_view path) {
  return std::move(Request(code).u16(mode).field(path));
}

Request two_paths(uint32_t code, std::string_view a, std::string_view b) {
  return std::move(Request(code).field(a).field(b));
}

// Layout "42S": flags, then mode, then path. The mode is on the wire even without O_CREAT, and the
// seeds then pass 0.
Request open_request(std::string_view path, int32_t flags, uint16_t mode) {
  return std::move(Request(REQ_OPEN).i32(flags).u16(mode).field(path));
}

// One corpus file: `name` is its file name in DIR, and `requests` go into it in this order, so a
// later request meets the state that the earlier ones left.
struct Seed {
  const char* name;
  std::vector<Request> requests;
};

// Many seeds pair a success with a failure or an edge: the second mkdir of "n" finds it there, and
// the second closedir has no listing left. 14-readdir reads four times because d/sub can yield at
// most three names (".", ".." and ".hidden"), so the end is reached. The lstat path passes its
// length, 3, to std::string; without it the text would stop at the zero byte.
std::vector<Seed> seeds() {
  // Numbers chosen for their edges: f holds 16 bytes, so the pwrite of "far" at 100 starts beyond
  // its end, and the read of ~0ull asks for far more than is left. The seek to 1ll << 32 has low
  // 32 bits of 0, which tells a truncated result from the full position.
  return {
      {"00-echo", {Request(REQ_ECHO), Request(REQ_ECHO)}},
      {"01-set-identity",
       {Request(REQ_SET_IDENTITY).u32(12345).u32(12345), path_request(REQ_STAT, "f"),
        Request(REQ_SET_IDENTITY).u32(0).u32(0)}},
      {"02-mkdir", {mode_path(REQ_MKDIR, 0755, "n"), mode_path(REQ_MKDIR, 0755, "n")}},
      {"03-mkdir-parents", {mode_path(REQ_MKDIR_PARENTS, 0750, "p//q/r/")}},
      {"04-link", {two_paths(REQ_LINK, "f", "hard"), two_paths(REQ_LINK, "f", "hard")}},
      {"05-symlink", {two_paths(REQ_SYMLINK, "../f", "d/up")}},
      {"06-copy",
       {Request(REQ_COPY).u16(0600).field("f").field("copy"),
        Request(REQ_COPY).u16(0600).field("d").field("copy")}},
      {"07-stat", {path_request(REQ_STAT, "f"), path_request(REQ_STAT, "dangling")}},
      {"08-lstat", {path_request(REQ_LSTAT, "l"), path_request(REQ_LSTAT, std::string("f\0x", 3))}},
      {"09-remove", {path_request(REQ_REMOVE, "d/a"), path_request(REQ_REMOVE, "d")}},
      {"10-unlink", {path_request(REQ_UNLINK, "l"), path_request(REQ_UNLINK, "d")}},
      {"11-rmdir", {path_request(REQ_RMDIR, "d/sub"), path_request(REQ_RMDIR, "ro")}},
      {"12-opendir",
       {path_request(REQ_OPENDIR, "d"), Request(REQ_READDIR), path_request(REQ_OPENDIR, "f"),
        Request(REQ_READDIR)}},
      {"13-closedir",
       {path_request(REQ_OPENDIR, "ld"), Request(REQ_CLOSEDIR), Request(REQ_CLOSEDIR)}},
      {"14-readdir",
       {path_request(REQ_OPENDIR, "d/sub"), Request(REQ_READDIR), Request(REQ_READDIR),
        Request(REQ_READDIR), Request(REQ_READDIR)}},
      {"15-open",
       {open_request("new", O_RDWR | O_CREAT | O_EXCL, 0640),
        open_request("missing", O_RDONLY, 0)}},
      {"16-close", {open_request("f", O_RDONLY, 0), Request(REQ_CLOSE), Request(REQ_CLOSE)}},
      {"17-read",
       {open_request("f", O_RDONLY, 0), Request(REQ_READ).u64(4), Request(REQ_READ).u64(~0ull),
        Request(REQ_READ).u64(4)}},
      {"18-write",
       {open_request("f", O_WRONLY | O_APPEND, 0), Request(REQ_WRITE).field("more"),
        Request(REQ_WRITE).field("")}},
      {"19-pread",
       {open_request("f", O_RDONLY, 0), Request(REQ_PREAD).u64(8).i64(4),
        Request(REQ_PREAD).u64(8).i64(-1)}},
      {"20-pwrite", {open_request("f", O_RDWR, 0), Request(REQ_PWRITE).i64(100).field("far")}},
      {"21-seek",
       {open_request("f", O_RDONLY, 0), Request(REQ_SEEK).i64(0).i32(SEEK_END),
        Request(REQ_SEEK).i64(1ll << 32).i32(SEEK_SET), Request(REQ_SEEK).i64(0).i32(99)}},
      {"22-fstat", {Request(REQ_FSTAT), open_request("d", O_RDONLY, 0), Request(REQ_FSTAT)}},
      {"23-readlink", {path_request(REQ_READLINK, "l"), path_request(REQ_READLINK, "f")}},
      {"24-rmdir-tree", {path_request(REQ_RMDIR_TREE, "d/"), path_request(REQ_RMDIR_TREE, "ld")}},
      {"25-truncate",
       {open_request("f", O_RDWR, 0), Request(REQ_TRUNCATE).i64(3), Request(REQ_TRUNCATE).i64(-1)}},
      {"26-extend",
       {open_request("f", O_RDWR, 0), Request(REQ_EXTEND).i64(40000), Request(REQ_EXTEND).i64(-5)}},
      {"27-chmod", {mode_path(REQ_CHMOD, 04755, "f"), mode_path(REQ_CHMOD, 0700, "dangling")}},
      {"28-mkstemp",
       {mode_path(REQ_MKSTEMP, 0600, "d/tmpXXXXXX"),
        mode_path(REQ_MKSTEMP, 0600, "none/tmpXXXXXX")}},
      {"29-rename", {two_paths(REQ_RENAME, "f", "g"), two_paths(REQ_RENAME, "g", "d/sub")}},
  };
}

}  // namespace

// Exits with 2 on wrong usage and 1 at the first seed that fails, leaving the files already
// written. DIR must exist, since opening a stream creates no directory.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const Seed& seed : seeds()) {
    // Requests are joined without a separator: the length in each header tells where the next one
    // starts.
    std::string bytes;
    for (const Request& r : seed.requests)
      bytes += r.bytes();
    // Opening truncates, so a second run replaces the seeds of the first.
    std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
    out << bytes;
    // A failed open shows here too, because inserting into an unopened stream sets its error
    // state.
    if (!out) {
      std::perror(seed.name);
      return 1;
    }
  }
  return 0;
}
