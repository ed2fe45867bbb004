// SPDX-License-Identifier: MIT
// zfa touch: creates each missing FILE empty, as touch does. The helper cannot set a file's
// times (the one way round, truncating a file to its own length, needs write access and can
// lose bytes that a writer appends meanwhile), so touch of a file that exists, and every option
// that chooses times, is refused with a message, never done halfway or skipped silently.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "anchored.h"
#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "quote.h"

namespace zfa::cli {
namespace {

constexpr int kTime = 320;

// touch's options, read once before any FILE is touched.
struct TouchOptions {
  bool no_create = false;       // -c
  bool no_dereference = false;  // -h
};

// The options that set chosen times are refused: -1 when none is given, else the status after
// the diagnostic.
int read_options(const Args& args, TouchOptions& o) {
  o.no_create = args.has('c');
  o.no_dereference = args.has('h');
  for (const auto& [key, value] : args.options) {
    const char* what = key == 'a'     ? "-a"
                       : key == 'm'   ? "-m"
                       : key == 'd'   ? "-d"
                       : key == 'r'   ? "-r"
                       : key == 't'   ? "-t"
                       : key == kTime ? "--time"
                                      : nullptr;
    if (what != nullptr) {
      return complain(std::string("touch: cannot honour ") + what +
                      ": the helper cannot set times, so nothing was touched");
    }
  }
  return -1;
}

// What is there is refused: zfa cannot set its times, and follows no link to make a file.
int refuse_existing(Helper& helper, const std::string& path) {
  if (S_ISLNK(helper.lstat(path).st.st_mode)) {
    return complain("cannot touch " + quote(path) +
                    ": it is a symbolic link, which touch does not follow here");
  }
  return complain("cannot touch " + quote(path) +
                  ": it exists, and the helper cannot set its times");
}

// touch of what it cannot make goes on to set the times of what is there, and words what fails
// so ("setting times of"). -h sets a link's own times, and -c leaves out what is missing.
int times_of(Helper& helper, const std::string& path, bool no_dereference, bool no_create) {
  const StatReply st = no_dereference ? helper.lstat(path) : helper.stat(path);
  if (st.ok()) return refuse_existing(helper, path);
  if (no_create && st.error == ENOENT) return 0;
  return complain("setting times of " + quote(path), st.error);
}

int run_touch(Session& s, const Command& c, const Args& args) {
  TouchOptions o;
  if (int rc = read_options(args, o); rc >= 0) return rc;
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  const uint16_t mode = static_cast<uint16_t>(0666 & ~s.umask);
  int status = 0;
  for (const auto& path : args.operands) {
    if (o.no_create || o.no_dereference) {
      status = std::max(status, times_of(*s.helper, path, o.no_dereference, o.no_create));
      continue;
    }
    // Made exclusively, without following a link: nothing that is there is touched.
    Held made = create_exclusive(*s.helper, path, O_WRONLY | O_NONBLOCK, mode);
    if (made.result >= 0) {
      s.helper->close();
    } else if (made.error == EEXIST) {
      status = refuse_existing(*s.helper, path);
    } else if (made.error == EISDIR) {  // "NAME/" names no file to make
      status = std::max(status, times_of(*s.helper, path, false, false));
    } else {
      status = complain("cannot touch " + quote(path), made.error);
    }
  }
  return status;
}

constexpr OptionSpec kTouchOptions[] = {
    {'a', nullptr, nullptr, "refused: the helper cannot set times"},
    {'c', "no-create", nullptr, "do not create any files"},
    {'d', "date", "STRING", "refused: the helper cannot set times"},
    {'f', nullptr, nullptr, "(ignored)"},
    {'h', "no-dereference", nullptr, "create nothing (a link's times cannot be set)"},
    {'m', nullptr, nullptr, "refused: the helper cannot set times"},
    file_option({'r', "reference", "FILE", "refused: the helper cannot set times"}),
    {'t', nullptr, "STAMP", "refused: the helper cannot set times"},
    {kTime, "time", "WORD", "refused: the helper cannot set times"},
};

constexpr char kTouchDetails[] =
    "A FILE is made exclusively, never through a symbolic link. The helper cannot set times:\n"
    "a FILE that exists (a link included), and -a, -d, -m, -r, -t and --time, are refused\n"
    "with exit status 1; the options before anything is touched.\n";

}  // namespace

const Command touch_command = {
    .name = "touch",
    .usage = "[OPTION]... FILE...",
    .summary = "Create each FILE that is missing, empty, with mode 0666 less the umask.",
    .options = kTouchOptions,
    .details = kTouchDetails,
    .run = run_touch};

}  // namespace zfa::cli
