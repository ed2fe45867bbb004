// SPDX-License-Identifier: MIT
// The few entries that every fuzzing input, and every run of the seed corpus, starts from:
//   f (16 bytes), d/ with d/a and d/sub/.hidden, the links l -> f, ld -> d and dangling ->
//   nowhere, the directory ro (mode 0555), and etc/passwd and etc/group with an account of uid
//   12345 in a second group 777 (inside the fuzzer's jail they are the group database that an
//   identity switch consults).
// Every name is relative to `dir`, and so are the links' contents.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace zfa::fuzz {

inline bool fixture_file(int dir, const char* name, const char* text) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const ssize_t n = static_cast<ssize_t>(std::strlen(text));
  bool ok = write(fd, text, n) == n;
  close(fd);
  return ok;
}

inline bool make_fixture(int dir) {
  return fixture_file(dir, "f", "0123456789abcdef") && mkdirat(dir, "d", 0755) == 0 &&
         mkdirat(dir, "d/sub", 0700) == 0 && fixture_file(dir, "d/a", "a") &&
         fixture_file(dir, "d/sub/.hidden", "h") && symlinkat("f", dir, "l") == 0 &&
         symlinkat("d", dir, "ld") == 0 && symlinkat("nowhere", dir, "dangling") == 0 &&
         mkdirat(dir, "ro", 0555) == 0 && mkdirat(dir, "etc", 0755) == 0 &&
         fixture_file(dir, "etc/passwd", "zfa:x:12345:12345::/:/bin/false\n") &&
         fixture_file(dir, "etc/group", "zfa:x:12345:\nextra:x:777:zfa\n");
}

}  // namespace zfa::fuzz
