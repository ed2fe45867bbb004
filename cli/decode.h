// SPDX-License-Identifier: MIT
// Readable descriptions of frames, for --trace and the raw command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zfa/client.h"

namespace zfa::cli {

// "REQ_STAT"; "unknown command" for a code above the last.
std::string command_name(uint32_t code);
// "ENOENT (2)"; "0" for no error.
std::string error_name(int error);
// Bytes as hex pairs separated by spaces; at most `limit` bytes, then "...".
std::string hex(std::string_view bytes, size_t limit = SIZE_MAX);

// One line per frame found in `bytes` (requests or replies as they crossed the wire): the command,
// the payload length and every field decoded. A frame cut short or fields that do not fit their
// payload are described as such.
std::string describe(Direction direction, std::string_view bytes);

}  // namespace zfa::cli
