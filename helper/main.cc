// zel-file-access: performs file-system calls for its parent, under an effective identity that
// the parent chooses, over a request descriptor and a reply descriptor named by its two arguments.
#include <unistd.h>

#include "identity.h"
#include "loop.h"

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
  return serve(s);
}
