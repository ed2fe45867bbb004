// SPDX-License-Identifier: MIT
#include "anchored.h"

#include <errno.h>
#include <fcntl.h>

#include <random>

#include "names.h"

namespace zfa::cli {

// Builds the helper requests that open, check, list, create and copy while holding on to the
// object itself rather than its name. open_checked() is the core: it opens, takes the status
// record and compares device and inode with what the caller saw earlier. The hold functions differ
// in the flags they pass to it, and hold_listing() adds a directory stream on top. Later steps
// reach the object through names under /proc built from its descriptor number.
std::string descriptor_name(int32_t fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string descriptor_name(pid_t pid, int32_t fd) {
  return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
}

Status stream_between(Helper& reader, Helper& writer) {
  for (;;) {
    DataReply chunk = reader.read(kTransferLimit);
    if (chunk.result < 0) return chunk;
    // An empty chunk without an error is end of file, the only successful way out.
    if (chunk.data.empty()) return {};
    WriteReply w = writer.write_file(chunk.data);
    // A short write carries no error of its own, so it is turned into EIO; otherwise a truncated
    // copy would pass as success.
    if (!w.complete(chunk.data)) return w.result < 0 ? Status(w) : Status{-1, EIO};
  }
}

std::string entry_name(int32_t folder, std::string_view name) {
  return descriptor_name(folder) + "/" + std::string(name);
}

std::string query_entry_name(Helper& helper, int32_t folder, std::string_view name) {
  return helper.query_name(folder) + "/" + std::string(name);
}

Held open_checked(Helper& helper, const std::string& path, int32_t flags, const struct stat* seen) {
  Held held;
  static_cast<Status&>(held) = helper.open(path, flags);
  if (held.result < 0) return held;
  StatReply st = helper.fstat();
  if (st.result != 0) {
    helper.close();
    // The error comes from the fstat reply, so closing first does not lose it.
    static_cast<Status&>(held) = {-1, st.error};
    return held;
  }
  held.st = st.st;
  if (seen != nullptr && (seen->st_dev != st.st.st_dev || seen->st_ino != st.st.st_ino)) {
    helper.close();
    // No error code is set for this case; callers tell it from a failed open by `replaced`.
    held.result = -1;
    held.replaced = true;
  }
  return held;
}

Held hold_folder(Helper& helper, const std::string& path, const struct stat* seen) {
  return open_checked(helper, without_final_slashes(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                      seen);
}

Held hold_object(Helper& helper, const std::string& path, int32_t extra, const struct stat* seen) {
#if defined(O_PATH)
  return open_checked(helper, without_final_slashes(path), O_PATH | O_NOFOLLOW | extra, seen);
#else
  (void)helper, (void)path, (void)extra, (void)seen;
  Held none;
  static_cast<Status&>(none) = {-1, kNoAnchoredForm};
  return none;
#endif
}

namespace {

// Where the helper's descriptors are looked for: the lowest numbers, which a new descriptor takes.
constexpr int32_t kDescriptorsLookedAt = 64;

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Held hold_listing(Helper& helper, const std::string& path, const struct stat* seen) {
  Held held = hold_object(helper, path, O_DIRECTORY, seen);
  if (held.result < 0) return held;
  const int32_t object = held.fd();
  if (Status listed = helper.opendir(descriptor_name(object)); listed.result < 0) {
    static_cast<Status&>(held) = listed;
    return held;
  }
  // The listing took the lowest free number: as a rule the one after the object held.
  for (int32_t i = -1; i < kDescriptorsLookedAt; ++i) {
    // The likely number is tried first, then 0 to 63. With the object at 5 the order is 6, 0 to 4,
    // then 7 to 63.
    const int32_t fd = i < 0 ? object + 1 : i;
    // The object's own descriptor has to be skipped, because it leads to the same directory and
    // would match.
    if (fd == object || (i >= 0 && fd == object + 1)) continue;
    StatReply st = helper.stat(descriptor_name(fd));
    if (st.result == 0 && same_object(st.st, held.st)) {
      held.result = fd;
      return held;
    }
  }
  // A listing whose number is unknown is of no use to the caller, so it is closed rather than left
  // open.
  helper.closedir();
  static_cast<Status&>(held) = {-1, EBADF};
  return held;
}

Held create_exclusive(Helper& helper, const std::string& path, int32_t flags, uint16_t mode) {
  Held held;
  static_cast<Status&>(held) = helper.open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (held.result < 0) return held;
  StatReply st = helper.fstat();
  // A failed fstat does not undo the creation: the result still reports success, with st left
  // zeroed.
  if (st.result == 0) held.st = st.st;
  return held;
}

Status change_mode_held(Helper& helper, const Held& held, uint16_t mode) {
  if (!kDescriptorNames) return {-1, kNoAnchoredForm};
  // The name leads chmod to the object itself. An O_PATH descriptor could not be used directly,
  // since fchmod() refuses it.
  return helper.chmod(descriptor_name(held.fd()), mode);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status make_beside(const std::string& path, const std::function<Status(const std::string&)>& make,
                   std::string& made) {
  const std::string dir = directory_part(path);
  std::random_device random;
  const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  Status r{-1, EEXIST};
  for (int attempt = 0; attempt < 100 && r.result != 0 && r.error == EEXIST; ++attempt) {
    made = dir + ".zfa.";
    for (int i = 0; i < 10; ++i)
      made += kLetters[random() % (sizeof kLetters - 1)];
    r = make(made);
  }
  return r;
}

}  // namespace zfa::cli
