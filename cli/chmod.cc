// SPDX-License-Identifier: MIT
// zfa chmod: modes changed, with chmod's options, messages and exit statuses.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "anchored.h"
#include "args.h"
#include "commands.h"
#include "diagnostics.h"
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
// A MODE given where an option stands (-w), the whole word.
constexpr int kModeWord = 405;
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

// chmod's options, read once before any FILE is looked at, RFILE's mode with them.
struct ChmodOptions {
  std::string mode_text;             // MODE; empty with --reference
  std::optional<mode_t> referenced;  // RFILE's permission bits
  bool verbose = false;              // -v: every file; the last of -v and -c counts
  bool changes = false;              // -c: the files changed
  bool quiet = false;
  bool recursive = false;
  bool preserve_root = false;
  bool progress = true;
  size_t first_file = 1;  // the operand that is the first FILE: MODE stands before it
};

// MODE as chmod reads it: the words given where options stand, joined by ','; else the first
// operand. -1 when chmod goes on, else its status after the diagnostic.
int read_mode(const Command& c, const Args& args, ChmodOptions& o) {
  for (const auto& [key, word] : args.options)
    if (key == kModeWord) o.mode_text += (o.mode_text.empty() ? "" : ",") + word;
  const bool as_options = !o.mode_text.empty();
  if (args.has(kReference)) {
    if (as_options) return usage_error(c, "cannot combine mode and --reference options");
    o.first_file = 0;
  } else if (!as_options && !args.operands.empty()) {
    o.mode_text = args.operands[0];
  } else {
    o.first_file = 0;
  }
  if (o.first_file >= args.operands.size()) {
    return usage_error(c, o.first_file == 0 ? "missing operand"
                                            : "missing operand after " + quote_text(o.mode_text));
  }
  return -1;
}

// -1 when chmod goes on, else its status after the diagnostic.
int chmod_options(Session& s, const Command& c, const Args& args, ChmodOptions& o) {
  if (int rc = read_mode(c, args, o); rc >= 0) return rc;
  const std::string* reference = args.value(kReference);
  uint16_t probe;
  if (reference == nullptr && !apply_mode(o.mode_text, 0, false, 0, probe)) {
    return usage_error(c, "invalid mode: " + quote_text(o.mode_text));
  }
  if (reference != nullptr) {
    StatReply r = s.helper->stat(*reference);
    if (r.result != 0) return complain("failed to get attributes of " + quote(*reference), r.error);
    o.referenced = r.st.st_mode & 07777;
  }
  const int verbosity = args.last_of({'v', 'c'});
  o.verbose = verbosity == 'v';
  o.changes = verbosity == 'c';
  o.quiet = args.has('f');
  o.recursive = args.has('R');
  o.preserve_root = args.last_of({kPreserveRoot, kNoPreserveRoot}) == kPreserveRoot;
  o.progress = !args.has(kNoProgress);
  return -1;
}

// The operands of one chmod, changed one file at a time; the files held are not closed one by
// one: the next one held takes the last one's place, and finish() closes the last. Below a
// directory that -R walks, the files that are not directories form a chain: each one's change
// travels in one exchange with the next one's open and status query (see chained()).
class ModeChange {
 public:
  ModeChange(Session& s, const ChmodOptions& o)
      : s_(s), o_(o), progress_(o.recursive && o.progress, "chmod") {}

  void operand(const std::string& given);
  // 1 after a failure, else 0.
  int finish();

 private:
  void change(const std::string& path, const struct stat& seen, bool follow);
  // A file held and matched whose change waits for the next file's exchange.
  struct Pending {
    std::string path;
    mode_t old;
    uint16_t mode, naive;
    int32_t fd;
  };
  void chained(const std::string& path, const struct stat& seen);
  void flush();
  void changed(const std::string& path, mode_t old, uint16_t mode, uint16_t naive, std::string why);
  void new_mode(mode_t old, uint16_t& mode, uint16_t& naive) const;
  void failed(const std::string& path, mode_t old, mode_t shown_new, const std::string& why);
  void report(const std::string& path, mode_t old, uint16_t mode, mode_t shown_new) const;
  void change_tree(const std::string& top);
  WalkAction visit(const WalkEntry& e);
  void not_reached(const std::string& path);

  Session& s_;
  const ChmodOptions& o_;
  // Files changed below the FILEs that -R walks, on a terminal once it takes long.
  ProgressReport progress_;
  int status_ = 0;
  std::optional<Pending> pending_;
};

void ModeChange::operand(const std::string& given) {
  const std::string path = walked_name(given);
  StatReply st = s_.helper->stat(path);
  if (st.result != 0) {
    StatReply link = st.error == ENOENT ? s_.helper->lstat(path) : st;
    if (!o_.quiet) {
      link.result == 0 && S_ISLNK(link.st.st_mode)
          ? complain("cannot operate on dangling symlink " + quote(path))
          : complain("cannot access " + quote(path), st.error);
    }
    return not_reached(path);
  }
  if (!o_.recursive || !S_ISDIR(st.st.st_mode)) return change(path, st.st, true);
  if (o_.preserve_root && refused_as_root(*s_.helper, path, st.st)) {
    status_ = 1;
    return;
  }
  change_tree(path);
}

int ModeChange::finish() {
  flush();
  s_.helper->close();  // the last file held, if any
  return status_;
}

// One file, its new mode computed from what it holds now; held through a link only when
// `follow`, and only while it is the file that `seen` shows.
void ModeChange::change(const std::string& path, const struct stat& seen, bool follow) {
  Held held;
  std::string why = hold_for_mode(*s_.helper, path, seen, follow, held);
  const mode_t old = why.empty() ? held.st.st_mode : seen.st_mode;
  uint16_t mode = 0, naive = 0;
  new_mode(old, mode, naive);
  if (why.empty()) {
    const Status r = change_mode_held(*s_.helper, held, mode);
    if (r.result != 0) why = std::strerror(r.error);
  }
  changed(path, old, mode, naive, std::move(why));
}

// The chain below a directory, one exchange per file (Helper::chmod_held_and_open): the change
// of the file before, then the open of this one without following a link and its status query.
// The rule that keeps it safe: a change is sent only for a file whose open reply gave its
// descriptor number (never a predicted one) and whose status query, read before the change
// was asked for, showed the device, inode and type that the walk saw; the change goes through
// that number, and the helper makes it before the open that follows replaces the file. The
// identity is switched before the walk, by a call of its own, never in a chain.
void ModeChange::chained(const std::string& path, const struct stat& seen) {
#if defined(O_PATH)
  std::optional<Pending> before = std::move(pending_);
  pending_.reset();
  const Helper::ChangeAndHold r =
      s_.helper->chmod_held_and_open(before ? before->fd : -1, before ? before->mode : 0,
                                     without_final_slashes(path), O_PATH | O_NOFOLLOW);
  if (before) {
    changed(before->path, before->old, before->mode, before->naive,
            r.changed.result == 0 ? "" : std::strerror(r.changed.error));
  }
  std::string why;
  if (r.opened.result < 0) {
    why = std::strerror(r.opened.error);
  } else if (!r.held.ok()) {
    why = std::strerror(r.held.error);
  } else if (r.held.st.st_dev != seen.st_dev || r.held.st.st_ino != seen.st_ino ||
             (r.held.st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    why = "it was replaced after it was looked at";
  }
  const mode_t old = why.empty() ? r.held.st.st_mode : seen.st_mode;
  uint16_t mode = 0, naive = 0;
  new_mode(old, mode, naive);
  if (!why.empty()) return changed(path, old, mode, naive, std::move(why));
  pending_ = Pending{path, old, mode, naive, r.opened.result};
#else
  change(path, seen, false);
#endif
}

// The change that waits, sent alone: before anything else is said or done.
void ModeChange::flush() {
  if (!pending_) return;
  const Pending p = std::move(*pending_);
  pending_.reset();
  const Status r = s_.helper->chmod(descriptor_name(p.fd), p.mode);
  changed(p.path, p.old, p.mode, p.naive, r.result == 0 ? "" : std::strerror(r.error));
}

// What became of one file's change: `why` it failed, or reported as chmod -v and -c report it.
void ModeChange::changed(const std::string& path, mode_t old, uint16_t mode, uint16_t naive,
                         std::string why) {
  progress_.done(1);
  const mode_t shown_new = (old & ~static_cast<mode_t>(07777)) | mode;
  if (!why.empty()) return failed(path, old, shown_new, why);
  report(path, old, mode, shown_new);
  // A MODE that stands where an option could (-w) may not mean what the umask makes of it: as
  // chmod, say so when the umask kept back bits that the MODE read without it would clear.
  if (o_.mode_text.starts_with('-') && (mode & ~naive) != 0) {
    status_ = complain(quote(path, false) + ": new permissions are " +
                       symbolic_mode(shown_new).substr(1) + ", not " +
                       symbolic_mode((old & ~static_cast<mode_t>(07777)) | naive).substr(1));
  }
}

// The mode for a file that has `old`, and the one that MODE read without the umask gives.
void ModeChange::new_mode(mode_t old, uint16_t& mode, uint16_t& naive) const {
  if (o_.referenced) {
    mode = naive = static_cast<uint16_t>(*o_.referenced);
    return;
  }
  apply_mode(o_.mode_text, old, S_ISDIR(old), s_.umask, mode);
  apply_mode(o_.mode_text, old, S_ISDIR(old), 0, naive);
}

void ModeChange::failed(const std::string& path, mode_t old, mode_t shown_new,
                        const std::string& why) {
  if (!o_.quiet) complain("changing permissions of " + quote(path) + ": " + why);
  if (o_.verbose) {
    std::printf("failed to change mode of %s from %s to %s\n", quote(path).c_str(),
                mode_words(old).c_str(), mode_words(shown_new).c_str());
  }
  status_ = 1;
}

void ModeChange::report(const std::string& path, mode_t old, uint16_t mode,
                        mode_t shown_new) const {
  const bool changed = (old & 07777) != mode;
  if (!o_.verbose && !(o_.changes && changed)) return;
  if (changed) {
    std::printf("mode of %s changed from %s to %s\n", quote(path).c_str(), mode_words(old).c_str(),
                mode_words(shown_new).c_str());
  } else {
    std::printf("mode of %s retained as %s\n", quote(path).c_str(), mode_words(old).c_str());
  }
}

// -R: the tree below a directory FILE, by the library's walk, which follows no link below the
// FILE and lists each directory through the folder it holds. Each entry is changed through
// itself, held without following a link and checked to be what the walk saw; a symbolic link
// is left as it is, as chmod leaves it.
void ModeChange::change_tree(const std::string& top) {
  WalkOptions options;
  options.follow = WalkOptions::Follow::root;
  s_.helper->walk(
      top, [&](const WalkEntry& e) { return visit(e); }, options);
  flush();
}

WalkAction ModeChange::visit(const WalkEntry& e) {
  const bool in_chain = e.visit == WalkEntry::Visit::before && e.depth > 0 && e.status.ok() &&
                        !S_ISDIR(e.status.st.st_mode) && !S_ISLNK(e.status.st.st_mode);
  // A directory is changed before the walk enters it, and nothing is said out of turn.
  if (!in_chain) flush();
  if (e.visit == WalkEntry::Visit::unreadable) {
    if (!o_.quiet) {
      complain("cannot read directory " + quote(e.path),
               e.changed || e.loop ? EAGAIN : e.failure.error);
    }
    not_reached(e.path);
    return WalkAction::go_on;
  }
  if (!e.status.ok()) {
    if (!o_.quiet) complain("cannot access " + quote(e.path), e.status.error);
    not_reached(e.path);
    return WalkAction::skip;
  }
  if (S_ISLNK(e.status.st.st_mode)) {
    if (o_.verbose) {
      std::printf("neither symbolic link %s nor referent has been changed\n",
                  quote(e.path).c_str());
    }
    return WalkAction::go_on;
  }
  // The walk queried a directory's entries when it listed them; the mode is computed from the
  // held file's own status, which shows a change made since through another name of the file.
  progress_.at(e.path);
  in_chain ? chained(e.path, e.status.st) : change(e.path, e.status.st, e.depth == 0);
  return output_written() ? WalkAction::go_on : WalkAction::stop;
}

// As chmod -v says of what it could not reach, after what it did to it.
void ModeChange::not_reached(const std::string& path) {
  if (o_.verbose) std::printf("%s could not be accessed\n", quote(path).c_str());
  status_ = 1;
}

int run_chmod(Session& s, const Command& c, const Args& args) {
  ChmodOptions o;
  if (int rc = chmod_options(s, c, args, o); rc >= 0) return rc;
  ModeChange changes(s, o);
  for (size_t i = o.first_file; i < args.operands.size(); ++i)
    changes.operand(args.operands[i]);
  return changes.finish();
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

// MODE names no file: the first operand, unless given where options stand or in place of
// --reference's RFILE.
void chmod_files(const std::string& dir, Args& args) {
  for (size_t i = args.has(kReference) || args.has(kModeWord) ? 0 : 1; i < args.operands.size();
       ++i)
    in_folder(dir, args.operands[i]);
}

}  // namespace

const Command chmod_command = {
    .name = "chmod",
    .usage = "[OPTION]... MODE FILE...\n   or: zfa chmod [OPTION]... --reference=RFILE FILE...",
    .summary = "Change the mode of each FILE to MODE, or to RFILE's.",
    .options = kChmodOptions,
    .details =
        "MODE is octal (755) or symbolic as chmod takes it: [ugoa]*([-+=]([rwxXst]*|[ugo]))+,\n"
        "several joined by ','; a MODE such as -w stands where an option could. Where no class is\n"
        "named, the umask keeps its bits back, and chmod says so when that changed the result.\n",
    .run = run_chmod,
    .namesake_options = kChmodNames,
    .operand_word = chmod_operand,
    .word_option = kModeWord,
    .folder_operands = chmod_files,
};

}  // namespace zfa::cli
