// SPDX-License-Identifier: MIT
// File modes as chmod, mkdir and cp read them and as ls and stat show them, and file types as
// stat and rm name them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zfa::cli {

// MODE (octal, or symbolic as chmod reads it) applied to `old`, the mode of a file (a
// directory when `is_dir`); `umask` holds back bits where a clause names no class. False when
// MODE is none.
bool apply_mode(std::string_view text, mode_t old, bool is_dir, mode_t umask, uint16_t& mode);
// The mode that mkdir -m MODE gives a new directory.
bool mkdir_mode(std::string_view text, mode_t umask, uint16_t& mode);
// Parses an octal mode such as 755 or 0644; false when it is not one.
bool parse_mode(std::string_view text, uint16_t& mode);
// A word such as "-w" or "-rwx,o+r" that chmod takes as a MODE, not as options: one whose
// letters reach a mode's before any that is none of chmod's own (-e/x is an invalid option).
bool is_chmod_mode_word(std::string_view word);
// The mode a new file gets: the helper runs with a file-creation mask of 0, so the user's is
// applied here.
uint16_t new_file_mode(mode_t mode, mode_t umask);
// "drwxr-xr-x": the type letter and permission bits as ls and stat show them.
std::string symbolic_mode(mode_t mode);

// A file's type as stat's %F and rm -i's questions name it ("regular empty file", "fifo").
const char* file_type_words(const struct stat& st);

}  // namespace zfa::cli
