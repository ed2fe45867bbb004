// SPDX-License-Identifier: MIT
// The removal engine behind rm and rmdir (and chmod's refusal of the root): a tree removed past
// a failure, or entry by entry, never through a name that another user could swap.
#pragma once

#include <sys/stat.h>

#include <string>

#include "args.h"
#include "stream.h"
#include "zfa/client.h"

namespace zfa::cli {

// The entries a directory lists, "." and ".." left out; -1 when it cannot be listed.
int count_entries(Helper& helper, const std::string& dir);

// rm -r and chmod -R --preserve-root: the refusal of a directory that is the root, whatever
// name it goes by, in rm's words. True after the two lines that say so.
bool refused_as_root(Helper& helper, const std::string& path, const struct stat& seen);

// rm -r of a directory whose REQ_RMDIR_TREE failed (the tree changed while it ran, an entry may
// not be removed, descriptors ran out): one more REQ_RMDIR_TREE, then, as rm -r goes on past a
// failure, each entry on its own through the folder that holds it. Returns 1 after a failure,
// which is named, else 0.
int finish_tree(Helper& helper, const std::string& top, const struct stat& seen);

// Whether the directory `name` has no entries; false when it cannot be listed, so that rm -i
// asks to descend into it, as rm does.
bool empty_directory(Helper& helper, const std::string& name);

// What rm -i calls an entry in its question: "write-protected regular file" where the user the
// commands run as may not write it.
std::string asked_type_words(const Session& s, const struct stat& st);

// How rm removes a tree entry by entry: naming each removal (-v), asking before each (-i).
struct OneByOne {
  bool verbose = false;
  bool interactive = false;
};

// rm -rv and rm -ri: each entry removed on its own, after what is below it, named and asked for
// as it goes. 1 after a failure.
int remove_one_by_one(Session& s, const std::string& top, const struct stat& seen,
                      const OneByOne& way, ProgressReport& progress);

}  // namespace zfa::cli
