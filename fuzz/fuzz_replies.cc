// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary reply streams for the client library. The first byte picks the
// call to start with; the rest is what the "helper" answers, from a memfd (always ready, its end
// of file is the helper hanging up). Calls are made in turn until one fails: each must end in a
// result or a ChannelError, after which every call must fail at once. Requests go to /dev/null.
// Run with -malloc_limit_mb to catch an allocation beyond what a request can bring.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "zfa/client.h"

namespace {

using Call = std::function<void(zfa::Helper&)>;

const std::vector<Call>& calls() {
  static const std::string data(3 * zfa::kTransferLimit / 2, 'd');
  static const std::vector<Call> all = {
      [](zfa::Helper& h) { h.echo(); },
      [](zfa::Helper& h) { h.set_identity(1, 1); },
      [](zfa::Helper& h) { h.mkdir("/d", 0755); },
      [](zfa::Helper& h) { h.mkdir_parents("/d/e", 0755); },
      [](zfa::Helper& h) { h.link("/a", "/b"); },
      [](zfa::Helper& h) { h.symlink("/a", "/b"); },
      [](zfa::Helper& h) { h.copy("/a", "/b", 0644); },
      [](zfa::Helper& h) { h.stat("/a"); },
      [](zfa::Helper& h) { h.lstat("/a"); },
      [](zfa::Helper& h) { h.remove("/a"); },
      [](zfa::Helper& h) { h.unlink("/a"); },
      [](zfa::Helper& h) { h.rmdir("/a"); },
      [](zfa::Helper& h) { h.opendir("/a"); },
      [](zfa::Helper& h) { h.closedir(); },
      [](zfa::Helper& h) { h.readdir(); },
      [](zfa::Helper& h) { h.open("/a", O_RDONLY); },
      [](zfa::Helper& h) { h.close(); },
      [](zfa::Helper& h) { h.read(16); },
      [](zfa::Helper& h) { h.write("abc"); },
      [](zfa::Helper& h) { h.pread(1u << 30, 0); },
      [](zfa::Helper& h) { h.pwrite(0, "abc"); },
      [](zfa::Helper& h) { h.seek(0, SEEK_CUR); },
      [](zfa::Helper& h) { h.fstat(); },
      [](zfa::Helper& h) { h.readlink("/l"); },
      [](zfa::Helper& h) { h.rmdir_tree("/t"); },
      [](zfa::Helper& h) { h.truncate(0); },
      [](zfa::Helper& h) { h.extend(10); },
      [](zfa::Helper& h) { h.chmod("/a", 0600); },
      [](zfa::Helper& h) { h.mkstemp("/tmp/xXXXXXX", 0600); },
      [](zfa::Helper& h) { h.rename("/a", "/b"); },
      [](zfa::Helper& h) { h.list_directory("/d"); },
      [](zfa::Helper& h) {
        h.stat_many({"/a", "/b", "/c"});
      },
      [](zfa::Helper& h) { h.stat_many({"/a"}, false); },
      [](zfa::Helper& h) { h.read_file(); },
      [](zfa::Helper& h) { h.write_file(data); },
      [](zfa::Helper& h) { h.read_reply(); },
  };
  return all;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zfa reply fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  int replies = memfd_create("replies", MFD_CLOEXEC);
  int requests = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (replies < 0 || requests < 0) die("no descriptors");
  if (size > 1 && write(replies, bytes + 1, size - 1) != static_cast<ssize_t>(size - 1))
    die("memfd write");
  lseek(replies, 0, SEEK_SET);
  zfa::Helper h = zfa::Helper::attach(requests, replies);
  h.set_reply_timeout(std::chrono::seconds(5));
  const auto& all = calls();
  bool failed = false;
  for (size_t i = bytes[0]; !failed; ++i) {
    try {
      all[i % all.size()](h);
    } catch (const zfa::ChannelError&) {
      failed = true;
    }
  }
  if (!h.failed()) die("a ChannelError left the conversation going");
  try {
    h.echo();
    die("a call after the failure was answered");
  } catch (const zfa::ChannelError&) {
  }
  return 0;
}
