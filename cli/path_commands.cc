// SPDX-License-Identifier: MIT
// Path subcommands of zfa: stat, ln, readlink, chmod, mv, mkdir, rm, rmdir. Options, output,
// messages and exit statuses follow the coreutils programs of the same names.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "anchored.h"
#include "cli.h"
#include "commands.h"
#include "modes.h"
#include "names.h"
#include "quote.h"
#include "remove.h"
#include "stream.h"

namespace zfa::cli {
namespace {

constexpr int kNoPreserveRoot = 400;
constexpr int kPreserveRoot = 403;

// "0644 (rw-r--r--)": a mode as chmod -v shows it.
std::string mode_words(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return std::string(octal) + " (" + symbolic_mode(mode).substr(1) + ")";
}

constexpr int kReference = 401;
// chmod's --no-progress has no short form: chmod -q is an invalid option, as in chmod.
constexpr int kNoProgress = 404;

// One FILE for chmod, held as chmod finds it (through a link, as chmod follows one named on its
// command line, where `follow`; else the entry itself) and accepted only when it is the file
// that `seen` shows. Its status is the held file's own, so that a new mode is computed from
// what the file has now. "" or why not.
std::string hold_for_mode(Helper& helper, const std::string& path, const struct stat& seen,
                          bool follow, Held& held) {
#if defined(O_PATH)
  held = follow ? open_checked(helper, path, O_PATH, &seen) : hold_object(helper, path, 0, &seen);
#else
  static_cast<Status&>(held) = {-1, kNoAnchoredForm};
#endif
  if (held.replaced) return "it was replaced after it was looked at";
  if (held.result < 0 && held.error == kNoAnchoredForm) {
    return "this system cannot change a mode other than by name";
  }
  return held.result < 0 ? std::strerror(held.error) : "";
}

int run_chmod(Session& s, const Command& c, const Args& args) {
  const std::string* reference = args.value(kReference);
  if (args.operands.empty()) return usage_error(c, "missing operand");
  const std::string text = reference != nullptr ? std::string() : args.operands[0];
  if (args.operands.size() < 2 && reference == nullptr) {
    return usage_error(c, "missing operand after " + quote_text(text));
  }
  uint16_t probe;
  if (reference == nullptr && !apply_mode(text, 0, false, 0, probe)) {
    return usage_error(c, "invalid mode: " + quote_text(text));
  }
  std::optional<mode_t> referenced;
  if (reference != nullptr) {
    StatReply r = s.helper->stat(*reference);
    if (r.result != 0) return complain("failed to get attributes of " + quote(*reference), r.error);
    referenced = r.st.st_mode & 07777;
  }
  const int verbosity = args.last_of({'v', 'c'});  // -v every file, -c the changed ones
  const bool quiet = args.has('f');
  const bool recursive = args.has('R');
  const bool preserve_root = args.last_of({kPreserveRoot, kNoPreserveRoot}) == kPreserveRoot;
  int status = 0;
  // One file, its new mode computed from `seen`; held through a link only when `follow`.
  auto change = [&](const std::string& path, const struct stat& seen, bool follow) {
    Held held;
    std::string why = hold_for_mode(*s.helper, path, seen, follow, held);
    const mode_t old = why.empty() ? held.st.st_mode : seen.st_mode;
    const bool dir = S_ISDIR(old);
    uint16_t mode = 0, naive = 0;
    if (referenced) {
      mode = naive = static_cast<uint16_t>(*referenced);
    } else {
      apply_mode(text, old, dir, s.umask, mode);
      apply_mode(text, old, dir, 0, naive);
    }
    const mode_t shown_new = (old & ~static_cast<mode_t>(07777)) | mode;
    if (why.empty()) {
      const Status r = change_mode_held(*s.helper, held, mode);
      if (r.result != 0) why = std::strerror(r.error);
      // Held files are not closed one by one: the next one held takes this one's place, and
      // the last is closed once the command's operands are done.
    }
    if (!why.empty()) {
      if (!quiet) complain("changing permissions of " + quote(path) + ": " + why);
      if (verbosity == 'v') {
        std::printf("failed to change mode of %s from %s to %s\n", quote(path).c_str(),
                    mode_words(old).c_str(), mode_words(shown_new).c_str());
      }
      status = 1;
      return;
    }
    const bool changed = (old & 07777) != mode;
    if (verbosity == 'v' || (verbosity == 'c' && changed)) {
      if (changed) {
        std::printf("mode of %s changed from %s to %s\n", quote(path).c_str(),
                    mode_words(old).c_str(), mode_words(shown_new).c_str());
      } else {
        std::printf("mode of %s retained as %s\n", quote(path).c_str(), mode_words(old).c_str());
      }
    }
    // A MODE that stands where an option could (-w) may not mean what the umask makes of it:
    // as chmod, say so when the umask kept back bits that the MODE read without it would clear.
    if (text.starts_with('-') && (mode & ~naive) != 0) {
      status = complain(quote(path, false) + ": new permissions are " +
                        symbolic_mode(shown_new).substr(1) + ", not " +
                        symbolic_mode((old & ~static_cast<mode_t>(07777)) | naive).substr(1));
    }
  };
  // -R: the tree below a directory FILE, by the library's walk, which follows no link below the
  // FILE and lists each directory through the folder it holds. Each entry is changed through
  // itself, held without following a link and checked to be what the walk saw; a symbolic link
  // is left as it is, as chmod leaves it.
  // Files changed below the FILEs that -R walks, on a terminal once it takes long.
  ProgressReport progress(recursive && !args.has(kNoProgress), "chmod");
  auto change_tree = [&](const std::string& top) {
    WalkOptions options;
    options.follow = WalkOptions::Follow::root;
    s.helper->walk(
        top,
        [&](const WalkEntry& e) {
          if (e.visit == WalkEntry::Visit::unreadable) {
            if (!quiet) {
              complain("cannot read directory " + quote(e.path),
                       e.changed || e.loop ? EAGAIN : e.failure.error);
            }
            // As chmod -v says of what it could not reach, after what it did to it.
            if (verbosity == 'v') std::printf("%s could not be accessed\n", quote(e.path).c_str());
            status = 1;
            return WalkAction::go_on;
          }
          if (!e.status.ok()) {
            if (!quiet) complain("cannot access " + quote(e.path), e.status.error);
            if (verbosity == 'v') std::printf("%s could not be accessed\n", quote(e.path).c_str());
            status = 1;
            return WalkAction::skip;
          }
          if (S_ISLNK(e.status.st.st_mode)) {
            if (verbosity == 'v') {
              std::printf("neither symbolic link %s nor referent has been changed\n",
                          quote(e.path).c_str());
            }
            return WalkAction::go_on;
          }
          // The walk queried a directory's entries when it listed them; the mode is computed
          // from the held file's own status, which shows a change made since through another
          // name of the file.
          progress.at(e.path);
          change(e.path, e.status.st, e.depth == 0);
          progress.done(1);
          return output_written() ? WalkAction::go_on : WalkAction::stop;
        },
        options);
  };
  for (size_t i = reference != nullptr ? 0 : 1; i < args.operands.size(); ++i) {
    const std::string path = walked_name(args.operands[i]);
    StatReply st = s.helper->stat(path);
    if (st.result != 0) {
      StatReply link = st.error == ENOENT ? s.helper->lstat(path) : st;
      if (!quiet) {
        link.result == 0 && S_ISLNK(link.st.st_mode)
            ? complain("cannot operate on dangling symlink " + quote(path))
            : complain("cannot access " + quote(path), st.error);
      }
      if (verbosity == 'v') std::printf("%s could not be accessed\n", quote(path).c_str());
      status = 1;
      continue;
    }
    if (recursive && S_ISDIR(st.st.st_mode)) {
      if (preserve_root && refused_as_root(*s.helper, path, st.st)) {
        status = 1;
        continue;
      }
      change_tree(path);
      continue;
    }
    change(path, st.st, true);
  }
  s.helper->close();  // the last file held, if any
  return status;
}

constexpr OptionSpec kChmodOptions[] = {
    {'c', "changes", nullptr, "like verbose but report only when a change is made"},
    {'f', "silent", nullptr, "suppress most error messages"},
    {'f', "quiet", nullptr, "the same as --silent"},
    {'v', "verbose", nullptr, "output a diagnostic for every file processed"},
    file_option({kReference, "reference", "RFILE", "use RFILE's mode instead of MODE"}),
    {'R', "recursive", nullptr,
     "change the files and directories below each directory FILE too, following no symbolic "
     "link below it"},
    {kPreserveRoot, "preserve-root", nullptr, "with -R, refuse a FILE that is '/'"},
    {kNoPreserveRoot, "no-preserve-root", nullptr, "do not treat '/' specially (the default)"},
    {kNoProgress, "no-progress", nullptr, "show no progress of -R, also on a terminal"},
};
// The long options of chmod, in the order of its own table.
constexpr const char* kChmodNames =
    "changes recursive no-preserve-root preserve-root quiet reference silent verbose help version";
bool chmod_operand(std::string_view word, const Args&) {
  return is_chmod_mode_word(word);
}

// MODE names no file; RFILE, given with --reference, stands in its place.
void chmod_files(const std::string& dir, Args& args) {
  for (size_t i = args.has(kReference) ? 0 : 1; i < args.operands.size(); ++i)
    in_folder(dir, args.operands[i]);
}

constexpr Command kPathCommands[] = {
    {"chmod", "[OPTION]... MODE FILE...\n   or: zfa chmod [OPTION]... --reference=RFILE FILE...",
     "Change the mode of each FILE to MODE, or to RFILE's.", kChmodOptions,
     "MODE is octal (755) or symbolic as chmod takes it: [ugoa]*([-+=]([rwxXst]*|[ugo]))+,\n"
     "several joined by ','; a MODE such as -w stands where an option could. Where no class is\n"
     "named, the umask keeps its bits back, and chmod says so when that changed the result.\n",
     1, run_chmod, kChmodNames, chmod_operand, 0, nullptr, chmod_files},
};

}  // namespace

std::span<const Command> path_commands() {
  return kPathCommands;
}

}  // namespace zfa::cli
