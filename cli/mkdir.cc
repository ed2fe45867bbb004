// SPDX-License-Identifier: MIT
// zfa mkdir: directories made, with mkdir's options, messages and exit statuses.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "anchored.h"
#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "modes.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {
namespace {

// The last level that mkdir made itself, with its status as seen just after. The level below
// it is made through it, held and checked by device and inode, never again by the
// names above it, which another user may have swapped for a link since: mkdir -p follows a link
// only in the part of a name that was there before it. `lost` is the error of a level made
// that was no directory any more when looked at.
struct Made {
  std::string path;  // empty: no level made yet (or past ".."), the names are followed
  struct stat st {};
  int lost = 0;
};

// One level made with mode `mode`, which is final: the helper runs with a file-creation mask of
// 0, so nothing changes the mode by name afterwards. Below a level that this mkdir made (`last`),
// it is made through that level, held and checked by device and inode, as /proc/self/fd/N/NAME;
// `last` then describes this level when it was made here, or is an existing directory below a
// level made. An existing directory is no failure when `existing_ok` ({1, 0}).
Status make_level(Helper& helper, const std::string& path, uint16_t mode, bool existing_ok,
                  Made& last) {
  const std::string name = base_name(path);
  if (last.lost != 0) return {-1, last.lost};
  if (name == "..") last.path.clear();  // back above the level made: followed by name again
  const bool anchored = !last.path.empty() && name != ".";
  int32_t folder = -1;
  if (anchored) {
    // Held as the object itself (O_PATH): making an entry in it needs no right to read it.
    Held held = hold_object(helper, last.path, O_DIRECTORY, &last.st);
    if (held.result < 0) return {-1, held.replaced ? ENOENT : held.error};
    folder = held.fd();
  }
  const std::string at = anchored ? entry_name(folder, name) : path;
  Status r = helper.mkdir(at, mode);
  const bool existing = r.result != 0 && r.error == EEXIST;
  StatReply st = r.result == 0 || (existing && anchored) ? helper.lstat(at) : StatReply{};
  if (anchored) helper.close();
  if (r.result == 0) {
    last = {path, st.st, st.result != 0 ? st.error : S_ISDIR(st.st.st_mode) ? 0 : ENOTDIR};
    return r;
  }
  if (!existing || !existing_ok) return r;
  if (anchored) {  // what is there was made since, by someone else: never followed as a link
    if (st.result != 0 || !S_ISDIR(st.st.st_mode)) return {-1, ENOTDIR};
    last = {path, st.st, 0};
    return {1, 0};
  }
  if (name != ".") last.path.clear();
  StatReply there = helper.stat(path);
  if (there.result == 0 && S_ISDIR(there.st.st_mode)) return {1, 0};
  // In mkdir -p's words: a file there is "Not a directory", a dangling link "File exists", and
  // a link that cannot be followed fails as following it fails.
  if (there.result == 0) return {-1, ENOTDIR};
  return {-1, there.error == ENOENT ? EEXIST : there.error};
}

// mkdir -v's line for a level made, on standard output as mkdir prints it.
void say_created(const std::string& path) {
  std::printf("zfa: created directory %s\n", quote(path).c_str());
}

// mkdir -p: each missing parent gets the default mode with u+wx, as mkdir gives it; only the
// last level gets MODE. The walk goes one level per request, from the top.
Status make_parents(Session& s, const std::string& operand, std::string& failed, Made& last,
                    bool verbose) {
  const std::string path = without_final_slashes(operand);
  const mode_t parent_mode = (0777 & ~s.umask) | S_IWUSR | S_IXUSR;
  for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    if (path[end - 1] == '/') continue;  // doubled slash: the same level
    const std::string level = path.substr(0, end);
    if (const std::string base = base_name(level); base == "." || base == "..") {
      if (base == "..") last.path.clear();  // back above the level made
      continue;
    }
    failed = level;
    Status r = make_level(*s.helper, level, static_cast<uint16_t>(parent_mode), true, last);
    if (r.result < 0) return r;
    if (r.result == 0 && verbose) say_created(level);
    // A level that was there is entered as mkdir enters it: one without search permission is
    // named as the failure, not the level below it.
    if (r.result > 0 && last.path.empty()) {
      if (StatReply in = s.helper->stat(level + "/."); in.result != 0) return {-1, in.error};
    }
  }
  return {};
}

// The bits of a directory's mode that mkdir itself sets; the set-id bits it leaves out (the
// set-group-id bit comes from the parent instead).
constexpr mode_t kMkdirBits = 01777;

// Gives the directory just made (`made`) the set-id bits of MODE, which mkdir does not set,
// through the directory itself: held without following a link, and only while it is still the
// directory made (by device and inode). "" or why not.
std::string give_set_id_bits(Helper& helper, const Made& made, uint16_t mode) {
  const std::string& path = made.path;
  Held held = made.lost != 0 ? Held{} : hold_object(helper, path, O_DIRECTORY, &made.st);
  std::string why;
  if (made.lost != 0 || held.replaced ||
      (held.result >= 0 && (held.st.st_mode & kMkdirBits) != (mode & kMkdirBits))) {
    why = "cannot change permissions of " + quote(path) + ": it was replaced after it was made";
  } else if (held.result < 0 && held.error == kNoAnchoredForm) {
    why = "cannot set the set-user-id or set-group-id bit of " + quote(path) +
          ": this system cannot change it other than by name";
  } else if (held.result < 0) {
    why = "cannot change permissions of " + quote(path) + ": " + std::strerror(held.error);
  } else if (Status r = change_mode_held(helper, held, mode); r.result != 0) {
    why = "changing permissions of " + quote(path) + ": " + std::strerror(r.error);
  }
  if (made.lost == 0 && held.result >= 0) helper.close();
  return why;
}

// mkdir's options, read once before any directory is made.
struct MkdirOptions {
  uint16_t mode = 0;  // of the last level, final: a=rwx less the umask, or MODE
  // A five-digit octal MODE names the set-id bits, also to clear one the parent passes on.
  bool names_set_id = false;
  bool parents = false;
  bool verbose = false;
};

// -1 when mkdir goes on, else its status after the diagnostic.
int mkdir_options(const Session& s, const Command& c, const Args& args, MkdirOptions& o) {
  o.mode = static_cast<uint16_t>(0777 & ~s.umask);
  const std::string* mode_text = args.value('m');
  if (args.operands.empty()) return usage_error(c, "missing operand");  // before MODE, as mkdir
  if (mode_text != nullptr && !mkdir_mode(*mode_text, s.umask, o.mode)) {
    return complain("mkdir: invalid mode " + quote_text(*mode_text));
  }
  uint16_t probe;
  o.names_set_id =
      (o.mode & (S_ISUID | S_ISGID)) != 0 ||
      (mode_text != nullptr && mode_text->size() >= 5 && parse_mode(*mode_text, probe));
  o.parents = args.has('p');
  o.verbose = args.has('v');
  return -1;
}

// The level `failed` on the way to DIRECTORY `path` could not be made: mkdir's words for it.
// Returns 1.
int make_failed(Helper& helper, const MkdirOptions& o, const std::string& path,
                const std::string& failed, int error) {
  const bool last = o.parents && failed == path;
  // mkdir -p of a name that is there but cannot be followed (a loop, a link into a folder the
  // user may not search): mkdir says it cannot stat it.
  if (last &&
      (error == ELOOP || (error != EEXIST && error != ENOTDIR && helper.lstat(path).result == 0))) {
    return complain("cannot stat " + quote_text(failed), error);
  }
  // What is there as the last name, no directory: "File exists", as mkdir -p says it.
  return complain("cannot create directory " + quote_text(failed),
                  last && error == ENOTDIR ? EEXIST : error);
}

// One DIRECTORY, with -p its missing parents first. 0, or 1 after the diagnostic.
int make_one(Session& s, const MkdirOptions& o, const std::string& path) {
  std::string failed;
  Made last;
  Status r = o.parents ? make_parents(s, path, failed, last, o.verbose) : Status{};
  if (r.result >= 0) {
    failed = path;
    r = make_level(*s.helper, path, static_cast<uint16_t>(o.mode & kMkdirBits), o.parents, last);
    if (r.result == 0 && o.verbose) say_created(path);
  }
  if (r.result < 0) return make_failed(*s.helper, o, path, failed, r.error);
  // A directory that was there keeps its own mode.
  if (o.names_set_id && r.result == 0) {
    if (std::string why = give_set_id_bits(*s.helper, last, o.mode); !why.empty()) {
      return complain(why);
    }
  }
  return 0;
}

int run_mkdir(Session& s, const Command& c, const Args& args) {
  MkdirOptions o;
  if (int rc = mkdir_options(s, c, args, o); rc >= 0) return rc;
  int status = 0;
  for (const auto& path : args.operands)
    status |= make_one(s, o, path);
  return status;
}

constexpr OptionSpec kMkdirOptions[] = {
    {'p', "parents", nullptr,
     "make missing parents too (with the default mode and u+wx); an existing directory is no "
     "failure"},
    {'m', "mode", "MODE",
     "give the new directory exactly MODE (octal or symbolic), not a=rwx - umask"},
    {'v', "verbose", nullptr, "print a message for each directory made"},
};

// The long options of mkdir, in the order of its own table.
constexpr const char* kMkdirNames = "context mode parents verbose help version";

}  // namespace

const Command mkdir_command = {
    .name = "mkdir",
    .usage = "[OPTION]... DIRECTORY...",
    .summary = "Create each DIRECTORY.",
    .options = kMkdirOptions,
    .run = run_mkdir,
    .namesake_options = kMkdirNames,
};

}  // namespace zfa::cli
