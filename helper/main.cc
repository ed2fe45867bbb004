// zel-file-access: performs file-system calls for its parent, under an effective identity that
// the parent chooses, over a request descriptor and a reply descriptor named by its two arguments.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "identity.h"
#include "loop.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  // Static storage: the current file and listing, which the end of the process releases, stay
  // reachable until then instead of counting as lost memory.
  static HelperState s;
  s.start_uid = getuid();
  s.start_gid = getgid();
  save_start_groups(s);
  s.current_dir = nullptr;
  s.current_fd = -1;
  if (argc != 3) return 255;
  if (!parse_descriptor(argv[1], s.request_fd)) return 255;
  if (!parse_descriptor(argv[2], s.reply_fd)) return 255;
  // A reply number that is not open could be taken by the first file a request opens, and every
  // reply would be written into it; nothing is done whose reply can never be sent. A request
  // number that is not open needs no test: the first read fails and the helper ends with 0.
  if (!is_open(s.reply_fd)) return 255;
  if (!fill_standard_descriptors()) return 255;
  return serve(s);
}
