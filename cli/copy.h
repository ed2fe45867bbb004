// SPDX-License-Identifier: MIT
// The copy engine of cp, put and mv: a file's bytes into a destination that is created
// exclusively or opened and checked, both ends held open while the bytes move, and cp -r's copy
// of a tree through held folders.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anchored.h"
#include "args.h"
#include "started_helpers.h"
#include "stream.h"

namespace zfa::cli {

// What cp keeps of each source, from -p, --preserve and --no-preserve, the last counting.
struct Keep {
  bool mode = false, links = false, timestamps = false, ownership = false, xattr = false,
       context = false;
  bool mode_default = true;  // no --no-preserve=mode: a new copy gets the source's bits
};

// How cp goes about each file.
struct CopyWay {
  Keep keep;
  std::optional<uint16_t> mode;  // -m
  bool force = false, no_clobber = false, verbose = false;
};

// Where one copy goes: the name the helper opens it by (DEST, or /proc/self/fd/N/NAME inside a
// held folder) and the name cp shows for it.
struct CopyTarget {
  std::string name, shown;
};

// A destination folder that cp -r makes entries in: one that existed, or a new one made 0700.
struct TreeAnchor {
  std::string path;   // the name it is held again by
  std::string shown;  // as cp names it
  struct stat st;     // what holding it found
  bool fresh;         // made by this copy
};

// A copy of a file with several names, for --preserve=links: where it was made, below which
// folder, and what it is.
struct TreeCopied {
  dev_t dev;
  ino_t ino;
  TreeAnchor anchor;
  std::string rel, shown;
  struct stat copy;
};

// A link to nothing would make its target wherever it points: cp and put refuse to write
// through one. True after the diagnostic.
bool dangling_link(Session& s, const std::string& path, const std::string& shown);
// With --preserve=links, a regular DEST that has other names is removed and made anew, as cp
// does, instead of being written through all of them.
bool is_shared(const CopyWay& way, const StatReply& dst);
// cp's refusal of a copy onto its own source; 1.
int same_file_refused(const std::string& from, const std::string& to);
// `name` (`shown` as cp names it) taken out of a copy's way, with -v's line: 0, else 1 after
// the diagnostic.
int remove_in_the_way(Session& s, const CopyWay& way, const std::string& name,
                      const std::string& shown);
// -v's line for a copy; whether it was said.
bool say_copy(const CopyWay& way, const std::string& from, const std::string& to);

// The permission bits a new copy is made with: -m, else the source's (set-id bits come later,
// and only with --preserve=mode), else with --no-preserve=mode those of a new file; less the
// umask unless the mode is kept.
uint16_t copy_mode(const Session& s, const CopyWay& way, const struct stat& src);
// The mode --preserve=mode gives a copy whose mode is `old` now: the source's. cp gives a
// source without set-id or sticky bits only its permission bits, as an access list would, so a
// DEST that existed keeps its own such bits. Set-id bits of the source stay only where the copy
// has the source's owner (and group, for set-group-id).
mode_t kept_mode(mode_t src, mode_t old, uid_t src_uid, gid_t src_gid, uid_t uid, gid_t gid);
// --preserve=mode through the copy held as the helper's current file, after the bytes were
// written (which may have cleared set-id bits it had).
Status keep_mode(Session& s, const Held& out, const struct stat& src);

// The source of cp, held open by a second helper (started for the first source and kept for
// the others), opened as cp opens it (through a link) and accepted only when it is the file
// looked at. The helper's descriptor, or -1 after a diagnostic.
int32_t hold_source(Session& s, std::optional<OwnedHelper>& reader, const std::string& from,
                    const struct stat& src);
// The held source's bytes into `to` (see open_copy_destination), with --preserve=mode's mode.
// 1 after a diagnostic; `copied` when a copy was made, with its status record in `made`.
// `kernel_copy` false: the kernel's copy was tried already and cannot name the source.
int fill_copy(Session& s, Helper& reader, const CopyWay& way, int32_t source,
              const std::string& from, const CopyTarget& to, const struct stat& src,
              const StatReply& dst, bool& copied, struct stat* made = nullptr,
              bool kernel_copy = true);
// cp of one file. Both ends are held open while the bytes move: the source by a second helper,
// checked to be the file looked at; the destination by the session's helper (see
// open_copy_destination). A destination that is a link to nothing is refused once the source
// is open, as cp refuses it. 1 after a diagnostic; `copied` when a copy was made.
int copy_one(Session& s, std::optional<OwnedHelper>& reader, const CopyWay& way,
             const std::string& from, const CopyTarget& to, const struct stat& src,
             const StatReply& dst, bool& copied, struct stat* made = nullptr);
// --preserve=links: a source that is another name of a file copied before becomes another
// name of that copy, when the copy is still the file made; the name made is kept only when it is
// that copy (another user may have swapped the first name meanwhile). 1 after a diagnostic;
// `linked` when it was done.
int link_to_copy(Session& s, const std::string& copy, const struct stat& made,
                 const std::string& to, bool& linked);

// cp of a directory (with -r) or of a link copied as a link; `copied` gathers, across the
// trees of one cp, the files with several names that --preserve=links links again. 1 after a
// diagnostic.
int copy_whole(Session& s, std::optional<OwnedHelper>& reader, const CopyWay& way,
               ProgressReport& progress, std::vector<TreeCopied>& copied, const std::string& from,
               const std::string& to, const struct stat& src, WalkOptions::Follow follow);

// What rename cannot take to another file system is made there anew under a fresh name beside
// the destination and renamed over it, as mv replaces a destination (its other links keep their
// bytes, a link there is not followed); then the source is removed. A regular file is copied
// with its mode, less the set-id bits of an owner or group that the copy does not keep; a
// symbolic link is made again; other types are refused.
// `why`: what mv says of a failure beside the error, or of a move that was done but for the
// source's removal.
Status move_across(Session& s, const std::string& from, const std::string& to,
                   const struct stat& st, std::string& why);

}  // namespace zfa::cli
