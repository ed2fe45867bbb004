// SPDX-License-Identifier: MIT
// put: a local file or standard input written into a FILE through the helper.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "anchored.h"
#include "args.h"
#include "commands.h"
#include "copy.h"
#include "diagnostics.h"
#include "modes.h"
#include "quote.h"
#include "stream.h"

namespace zfa::cli {
namespace {

// put's operands: FILE, and LOCAL ("-": standard input).
struct PutOptions {
  std::string file, local;
};

// -1 when put goes on, else its status after the diagnostic.
int read_options(Session& s, const Command& c, const Args& args, PutOptions& o) {
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.operands.size() > 2) return usage_error(c, "extra operand " + quote(args.operands[2]));
  o.file = args.operands[0];
  o.local = args.operands.size() == 2 ? args.operands[1] : "-";
  if (o.local == "-" && !standard_input_free(s, c)) return 1;
  return -1;
}

// Writes one chunk at the current file's position, completing short writes; 0 on success.
int put_chunk(Helper& helper, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    Status s = helper.write(data);
    if (s.result < 0) return complain("error writing " + quote(path), s.error);
    if (s.result == 0) return complain("error writing " + quote(path), EIO);
    data.remove_prefix(static_cast<size_t>(s.result));
  }
  return 0;
}

// The local source of put, checked completely before the destination is touched: it opens for
// reading and is a regular file or a stream. -1 after a diagnostic.
int open_local_source(const std::string& local, const std::string& shown_name, struct stat& st) {
  int in = STDIN_FILENO;
  if (local != "-" && (in = ::open(local.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    complain("cannot open " + quote(local) + " for reading", errno);
    return -1;
  }
  int error = fstat(in, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  bool stream =
      S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
  if (error != 0 || !stream) {
    if (error != 0) {
      complain("cannot read " + quote(shown_name), error);
    } else {
      complain("cannot read " + quote(shown_name) + ": not a regular file or a stream");
    }
    if (in != STDIN_FILENO) ::close(in);
    return -1;
  }
  return in;
}

// The local source, closed when put is done with it (standard input is left open).
struct LocalInput {
  int fd;
  ~LocalInput() {
    if (fd != STDIN_FILENO) ::close(fd);
  }
};

// put's FILE as the helper's current file, open for writing and empty. One that was missing
// (`seen` failed with ENOENT) is created exclusively, without following a link planted there
// since; one that was there is opened as it stands, accepted only when it is the file looked
// at, and emptied through the descriptor. -1 after a diagnostic.
Status open_destination(Session& s, const std::string& path, const StatReply& seen) {
  Held out;
  if (seen.result != 0 && seen.error == ENOENT) {
    if (dangling_link(s, path, path)) return {-1, ENOENT};
    out = create_exclusive(*s.helper, path, O_WRONLY, new_file_mode(0666, s.umask));
  } else if (seen.result != 0) {
    static_cast<Status&>(out) = seen;
  } else {
    out = open_checked(*s.helper, path, O_WRONLY, &seen.st);
    if (out.result >= 0 && S_ISREG(out.st.st_mode)) {
      if (Status t = s.helper->truncate(0); t.result != 0) {
        s.helper->close();
        static_cast<Status&>(out) = t;
      }
    }
  }
  if (out.replaced) {
    complain("cannot open " + quote(path) + " for writing: it was replaced after it was looked at");
  } else if (out.result < 0) {
    complain("cannot open " + quote(path) + " for writing", out.error);
  }
  return out;
}

// The whole local input into the current file, a chunk at a time; 1 after a diagnostic.
int put_bytes(Session& s, int in, const std::string& path, const std::string& shown_source,
              TransferBar& progress) {
  int status = 0;
  const LocalRead read = read_local(in, kTransferLimit, [&](std::string_view chunk) {
    if ((status = put_chunk(*s.helper, path, chunk)) != 0) return false;
    progress.advance(chunk.size());
    return true;
  });
  if (read.how == LocalRead::failed) {
    return complain("error reading " + quote(shown_source), read.error);
  }
  return status;
}

int run_put(Session& s, const Command& c, const Args& args) {
  PutOptions o;
  if (int rc = read_options(s, c, args, o); rc >= 0) return rc;
  const std::string shown_source = o.local == "-" ? "standard input" : o.local;
  struct stat st;
  const LocalInput in{open_local_source(o.local, shown_source, st)};
  if (in.fd < 0) return 1;
  StatReply dst = s.helper->stat(o.file);
  if (dst.result == 0 && same_file(dst.st, st)) {
    return same_file_refused(shown_source, o.file);
  }
  std::optional<uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  if (open_destination(s, o.file, dst).result < 0) return 1;
  TransferBar progress(size, !isatty(in.fd));
  int status = put_bytes(s, in.fd, o.file, shown_source, progress);
  Status closed = s.helper->close();
  if (status == 0 && closed.result < 0) {
    status = complain("error closing " + quote(o.file), closed.error);
  }
  return status;
}

}  // namespace

const Command put_command = {
    .name = "put",
    .usage = "FILE [LOCAL]",
    .summary =
        "Write LOCAL (a local file; - or none: standard input) into FILE, created with mode "
        "0666 less the umask, or truncated.",
    .details =
        "LOCAL must be a regular file or a stream; it is checked before FILE is touched. zfa\n"
        "reads LOCAL itself, with the rights of whoever runs it, not with those of --as.\n",
    .run = run_put};

}  // namespace zfa::cli
