// SPDX-License-Identifier: MIT
// Steps that act on what was created or opened, never again by a name that another user could
// swap in between. zfa runs as root in directories that others own; their owner may rename,
// create and replace any name there between two requests. So a change inside such a directory
// is made
//   - by the helper's own descriptor walk (REQ_RMDIR_TREE);
//   - by one request that creates its final name exclusively, or opens it without following a
//     link, and then only through the descriptor that it returned;
//   - through a folder the helper holds as its current file (opened O_DIRECTORY|O_NOFOLLOW and
//     checked by device and inode), its entries named /proc/self/fd/N/NAME;
//   - through a folder the helper holds as its open listing (hold_listing), where files are
//     opened and created inside it, since REQ_OPEN replaces the current file but not the listing;
//   - for a mode, through the object itself: opened O_PATH|O_NOFOLLOW, checked, changed as
//     /proc/self/fd/M.
// Where the platform names no descriptor that way, these steps answer kNoAnchoredForm and the
// command refuses instead of acting by name.
//
// Each step here makes its object the helper's current file: it stays held until the next open,
// mkstemp or close, and every REQ_OPEN and REQ_MKSTEMP replaces it.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zfa/client.h"

namespace zfa::cli {

// Whether the platform names an open descriptor's file as /proc/self/fd/N.
#if defined(__linux__)
inline constexpr bool kDescriptorNames = true;
#else
inline constexpr bool kDescriptorNames = false;
#endif

// The error these steps answer where the platform has no such form.
inline constexpr int kNoAnchoredForm = ENOTSUP;

// "/proc/self/fd/N": the helper's descriptor N as a name, seen by the helper itself.
std::string descriptor_name(int32_t fd);
// "/proc/self/fd/N/NAME": an entry of the folder the helper holds as descriptor N.
std::string entry_name(int32_t folder, std::string_view name);
// The same entry for a status query only: "/proc/PID/fd/N/NAME", a procfs link step cheaper,
// where Helper::query_name has proven PID to be the helper itself, else entry_name's. /proc/PID
// names whatever process PID is: a pid taken on trust (an attached helper, a program standing
// between that runs the helper as its child) would query another process's descriptor N. A
// change never goes this way: it names the descriptor through /proc/self, which is the helper
// whatever stands between.
std::string query_entry_name(Helper& helper, int32_t folder, std::string_view name);

// The helper's current file after one of the steps below, with its status record.
struct Held : Status {
  struct stat st {};
  // Something else than the file looked at stood at the name: it was closed again, unused.
  bool replaced = false;
  int32_t fd() const { return result; }
};

// REQ_OPEN of `path` with `flags`, then REQ_FSTAT. With `seen`, accepted only when it is that
// file (same device and inode); else closed and `replaced`.
Held open_checked(Helper& helper, const std::string& path, int32_t flags,
                  const struct stat* seen = nullptr);
// The folder `path` held as the current file: O_RDONLY|O_DIRECTORY|O_NOFOLLOW, so a link is
// never entered (ELOOP or ENOTDIR). With `seen`, it must be that directory.
Held hold_folder(Helper& helper, const std::string& path, const struct stat* seen = nullptr);
// The object `path` itself, held with O_PATH|O_NOFOLLOW (a link is held as the link), with
// `extra` flags such as O_DIRECTORY. kNoAnchoredForm where the platform has no O_PATH.
Held hold_object(Helper& helper, const std::string& path, int32_t extra,
                 const struct stat* seen = nullptr);
// The folder `path` held as the helper's open listing: held first as the object itself (as
// hold_object holds it, O_DIRECTORY, checked against `seen`), then listed through that
// descriptor, so that the listing is that directory. The listing stays held across REQ_OPEN and
// REQ_MKSTEMP, which replace only the current file: files are opened and created inside it as
// /proc/self/fd/N/NAME. REQ_OPENDIR answers no descriptor, so N (`fd()`) is found by what it
// leads to: the descriptor other than the current file that is this directory. `st` is the
// directory's status record; the current file is left holding the directory too, until the next
// open replaces it. The listing stays until the next REQ_OPENDIR or REQ_CLOSEDIR.
Held hold_listing(Helper& helper, const std::string& path, const struct stat* seen = nullptr);
// A new file `path` made with O_CREAT|O_EXCL|O_NOFOLLOW and `flags`, with its final `mode`
// (the helper runs with a file-creation mask of 0): EEXIST when any name, a link included, is
// there already.
Held create_exclusive(Helper& helper, const std::string& path, int32_t flags, uint16_t mode);
// "/proc/PID/fd/N": descriptor N of another helper, PID, as a name. Only a helper that has not
// switched identity can be reached that way (a switch makes it undumpable).
std::string descriptor_name(pid_t pid, int32_t fd);
// The bytes of `reader`'s current file, from its position to its end, into `writer`'s, through
// zfa (REQ_READ on one, REQ_WRITE on the other): the way between two held files that works
// whatever the identity. The status of the read or write that ended it.
Status stream_between(Helper& reader, Helper& writer);
// The mode of what `held` holds, changed through its descriptor.
Status change_mode_held(Helper& helper, const Held& held, uint16_t mode);

// The same file: the same device and inode.
bool same_file(const struct stat& a, const struct stat& b);

// Makes something under a fresh name in the directory of `path` (`make` fails with EEXIST on a
// name that is taken), so that it can then be renamed over `path`: the old `path` stays until the
// new one is complete. `made` is the name used.
Status make_beside(const std::string& path, const std::function<Status(const std::string&)>& make,
                   std::string& made);

}  // namespace zfa::cli
