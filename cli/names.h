// SPDX-License-Identifier: MIT
// Names as the commands take them apart and put them together, as coreutils does: the last
// name, what stands before it, and the canonical and relative forms.
#pragma once

#include <string>
#include <string_view>

#include "zfa/client.h"

namespace zfa::cli {

// `path` without its final slashes ("/" stays): a name ending in "/" makes the platform follow
// a final link even with O_NOFOLLOW.
std::string without_final_slashes(std::string_view path);
// An operand as rm, chmod and du name it, in their messages and their walks: two or more slashes
// at its end read as one ("a//" is "a/"; "//" stays), as the tree walk they are built on takes
// its names.
std::string walked_name(std::string path);
// "a/b/c" -> "c" and "a/b/c/" -> "c", as basename does.
std::string base_name(std::string_view path);
// "a/b/c" -> "a/b/", "c" -> "": what stands before the last name, slash included.
std::string directory_part(std::string_view path);
// The path of `name` inside directory `dir`.
std::string inside(std::string_view dir, std::string_view name);

// Symbolic links followed in one name before it counts as a loop (the platform's own bound).
inline constexpr int kMaxLinks = 40;

// How much of a name readlink -f, -e and -m need to exist.
enum class Canonical { none, all_but_last, existing, missing };
// The absolute name of `path` without ".", ".." or symbolic links, found one component at a time
// with the helper's readlink (and stat where a directory is needed). Empty, with `error` set,
// when the name cannot be made under `mode`.
std::string canonical_name(Helper& helper, const std::string& path, Canonical mode, int& error);
// `name` relative to the directory `from`, both absolute and canonical ("../b/c"), as ln -r
// and realpath --relative-to write it.
std::string relative_name(const std::string& name, const std::string& from);

// `name` as batch's `cd DIR` makes it: DIR/NAME when it is relative; "" and "-" (standard input)
// stay as they are.
void in_folder(const std::string& dir, std::string& name);

// Whether `path` leads to a directory, a symbolic link followed.
bool is_directory(Helper& helper, const std::string& path);

}  // namespace zfa::cli
