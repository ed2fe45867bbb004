// SPDX-License-Identifier: MIT
// zfa batch: many commands, one per line, through one helper.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace zfa::cli {

extern const char kBatchDetails[];
int run_batch(Session& session, const Command& command, const Args& args);

// Splits one line into words as a shell would: blanks separate, '...' and "..." quote, a
// backslash escapes the next character, and # at the start of a word begins a comment. False
// with the reason in `why` for an unterminated quote.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& why);

}  // namespace zfa::cli
