// SPDX-License-Identifier: MIT
// zel-file-access: performs file-system calls for its parent, under an effective identity that
// the parent chooses, over a request descriptor and a reply descriptor named by its two arguments.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "identity.h"
#include "loop.h"

namespace {

// A descriptor argument: a decimal number (after optional white space and sign) and nothing
// after it, within the range of descriptor numbers.
bool parse_descriptor(const char* arg, int& fd) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(arg, &end, 10);
  if (end == arg || *end != '\0') return false;
  // strtoul takes a sign and wraps a negative number; neither a negative nor a value beyond the
  // descriptor range names a descriptor.
  const char* digits = arg + std::strspn(arg, " \t\n\v\f\r");
  if (*digits == '-' && value != 0) return false;
  if (errno == ERANGE || value > INT_MAX) return false;
  fd = static_cast<int>(value);
  return true;
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A closed standard descriptor would be the number the next open() returns: a file that a
// request opens would then receive whatever is written to standard output or error (the abort
// text of the C++ runtime, say). Each closed one gets /dev/null instead. Each open() takes the
// lowest free number, and every lower standard number is open by then, so it lands on `fd`.
bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_open(fd)) continue;
    if (open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

int start(int argc, char** argv) {
  // Static storage: the current file and listing, which the end of the process releases, stay
  // reachable until then instead of counting as lost memory.
  static HelperState s;
  s.start_uid = getuid();
  s.start_gid = getgid();
  save_start_groups(s);
  s.current_dir = nullptr;
  s.current_fd = -1;
  if (argc != 3) return 255;
  if (!parse_descriptor(argv[1], s.channel.request_fd)) return 255;
  if (!parse_descriptor(argv[2], s.channel.reply_fd)) return 255;
  // A reply number that is not open could be taken by the first file a request opens, and every
  // reply would be written into it; nothing is done whose reply can never be sent. A request
  // number that is not open needs no test: the first read fails and the helper ends with 0.
  if (!is_open(s.channel.reply_fd)) return 255;
  if (!fill_standard_descriptors()) return 255;
  return serve(s);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing thrown may end the helper through std::terminate, which prints.
  try {
    return start(argc, argv);
  } catch (...) {
    return 255;
  }
}
