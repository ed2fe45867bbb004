#include "loop.h"

#include <errno.h>
#include <limits.h>

#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "handlers.h"

alignas(4096) unsigned char filebuf[kFilebufSize];

namespace {

using namespace zfa;

constexpr int kStatusChannelEnded = 0;
constexpr int kStatusFailed = 255;  // exit(-1) as the parent sees it

// One row per command code.
constexpr Handler kHandlers[REQ_LAST + 1] = {
    handle_echo,          // REQ_ECHO
    handle_set_identity,  // REQ_SET_IDENTITY
    handle_mkdir,         // REQ_MKDIR
    handle_mkdir,         // REQ_MKDIR_PARENTS
    handle_link,          // REQ_LINK
    handle_link,          // REQ_SYMLINK
    handle_copy,          // REQ_COPY
    handle_stat,          // REQ_STAT
    handle_stat,          // REQ_LSTAT
    handle_remove,        // REQ_REMOVE
    handle_remove,        // REQ_UNLINK
    handle_remove,        // REQ_RMDIR
    handle_opendir,       // REQ_OPENDIR
    handle_closedir,      // REQ_CLOSEDIR
    handle_readdir,       // REQ_READDIR
    handle_open,          // REQ_OPEN
    handle_close,         // REQ_CLOSE
    handle_read,          // REQ_READ
    handle_write,         // REQ_WRITE
    handle_pread,         // REQ_PREAD
    handle_pwrite,        // REQ_PWRITE
    handle_seek,          // REQ_SEEK
    handle_fstat,         // REQ_FSTAT
    handle_readlink,      // REQ_READLINK
    handle_remove,        // REQ_RMDIR_TREE
    handle_truncate,      // REQ_TRUNCATE
    handle_extend,        // REQ_EXTEND
    handle_chmod,         // REQ_CHMOD
    handle_mkstemp,       // REQ_MKSTEMP
    handle_rename,        // REQ_RENAME
};

}  // namespace

bool handle_echo(HelperState& s, const RequestHeader& h) {
  if (h.length != 0) return false;
  return swrite(s.reply_fd, &h, sizeof h);
}

int serve(HelperState& s) {
  // Nothing may escape the loop: an exception (memory that cannot be had) would otherwise end the
  // helper through std::terminate, which prints. Whatever is thrown ends it with 255, quietly.
  try {
    prepare_reply_channel(s.reply_fd);
    for (;;) {
      sread_start = true;
      RequestHeader h;
      if (!sread(s.request_fd, &h, sizeof h)) return kStatusChannelEnded;
      if (h.code > REQ_LAST) return kStatusFailed;
      if (!kHandlers[h.code](s, h)) return kStatusFailed;
    }
  } catch (...) {
    return kStatusFailed;
  }
}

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
