// SPDX-License-Identifier: MIT
// Confinement of the fuzzed helper. Every input runs with a fresh, size-limited tmpfs as the
// process's root and working directory: whatever path a request names, absolute or relative,
// with "..", through links or under any identity, it resolves inside that tmpfs. Between inputs
// the process returns to the real root, so that the fuzzer's own corpus and artifact files are
// never reachable while a request runs.
#pragma once

namespace zfa::fuzz {

// Once, before any thread exists: a private mount namespace, the mount point, and descriptors of
// the real root and working directory. Ends the process when it cannot confine (not root).
void jail_prepare();

// Mounts a fresh tmpfs, fills it with a small fixture and makes it root and working directory.
void jail_enter();

// Returns to the real root and working directory and drops the tmpfs with all it holds. Safe to
// call when not inside (it then does nothing), so the crash paths may call it too.
void jail_leave();

// True while a request stream runs confined.
bool jail_inside();

}  // namespace zfa::fuzz
