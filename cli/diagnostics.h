// SPDX-License-Identifier: MIT
// The one form of zfa's messages, its questions, and the check that standard output took
// what was written to it.
#pragma once

#include <string>
#include <string_view>

#include "args.h"

namespace zfa::cli {

struct Command;

// Every message is "zfa: " + context + message; the context is empty, or
// "FILE:LINE: " while a batch runs.
void set_message_context(std::string context);
// "zfa: <message>[: <strerror(error)>]"; returns 1.
int complain(std::string_view message, int error = 0);
// "zfa: <question> " (a question ends in '?') on standard error, then a line from standard
// input: true when it begins with a yes in the locale's words (y or Y in the C locale), false
// for anything else and at the input's end.
bool ask(std::string_view question);
// "zfa: CMD: <message>" then "Try 'zfa CMD --help' for more information."; returns the
// command's usage status.
int usage_error(const Command& command, std::string_view message);
// Flushes standard output; on failure says "write error" and returns false.
bool output_written();
// Standard output failed with `error`: a reader that went away (EPIPE) ends zfa by SIGPIPE, as
// it ends cat, unless the signal is ignored; otherwise, and then, "write error".
void write_failed(int error);

}  // namespace zfa::cli
