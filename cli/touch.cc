// SPDX-License-Identifier: MIT
// zfa touch: creates each missing FILE empty, as touch does. The helper cannot set a file's
// times (the one way round, truncating a file to its own length, needs write access and can
// lose bytes that a writer appends meanwhile), so touch of a file that exists, and every option
// that chooses times, is refused with a message, never done halfway or skipped silently.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "anchored.h"
#include "cli.h"

namespace zfa::cli {
namespace {

constexpr int kTime = 320;

// The options that set chosen times, refused before any FILE is touched: -1 when none is given.
int refuse_time_options(const Args& args) {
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

int run_touch(Session& s, const Command& c, const Args& args) {
  if (int rc = refuse_time_options(args); rc >= 0) return rc;
  if (args.operands.empty()) return usage_error(c, "missing file operand");
  const bool create = !args.has('c') && !args.has('h');
  const uint16_t mode = static_cast<uint16_t>(0666 & ~s.umask);
  int status = 0;
  for (const auto& path : args.operands) {
    Status r{-1, EEXIST};
    if (create) {
      // Made exclusively, without following a link: nothing that is there is touched.
      Held made = create_exclusive(*s.helper, path, O_WRONLY | O_NONBLOCK, mode);
      if (made.result >= 0) s.helper->close();
      r = made;
    } else if (StatReply st = s.helper->lstat(path); st.result != 0) {
      r = st;
    }
    if (r.result >= 0 || (!create && r.error == ENOENT)) continue;
    if (r.error == EEXIST && S_ISLNK(s.helper->lstat(path).st.st_mode)) {
      status = complain("cannot touch " + quote(path) +
                        ": it is a symbolic link, which touch does not follow here");
    } else if (r.error == EEXIST) {
      status = complain("cannot touch " + quote(path) +
                        ": it exists, and the helper cannot set its times");
    } else if (!create) {
      // touch -c goes straight to setting the times, and words what fails so.
      status = complain("setting times of " + quote(path), r.error);
    } else {
      status = complain("cannot touch " + quote(path), r.error);
    }
  }
  return status;
}

constexpr OptionSpec kTouchOptions[] = {
    {'a', nullptr, nullptr, "refused: the helper cannot set times"},
    {'c', "no-create", nullptr, "do not create any files"},
    {'d', "date", "STRING", "refused: the helper cannot set times"},
    {'f', nullptr, nullptr, "(ignored)"},
    {'h', "no-dereference", nullptr, "create nothing, as -c (a link's times cannot be set)"},
    {'m', nullptr, nullptr, "refused: the helper cannot set times"},
    {'r', "reference", "FILE", "refused: the helper cannot set times"},
    {'t', nullptr, "STAMP", "refused: the helper cannot set times"},
    {kTime, "time", "WORD", "refused: the helper cannot set times"},
};

constexpr Command kTouchCommands[] = {
    {"touch", "[OPTION]... FILE...",
     "Create each FILE that is missing, empty, with mode 0666 less the umask.", kTouchOptions,
     "A FILE is made exclusively, never through a symbolic link. The helper cannot set times:\n"
     "a FILE that exists (a link included), and -a, -d, -m, -r, -t and --time, are refused\n"
     "with exit status 1; the options before anything is touched.\n",
     1, run_touch},
};

}  // namespace

std::span<const Command> touch_commands() {
  return kTouchCommands;
}

}  // namespace zfa::cli
