// SPDX-License-Identifier: MIT
// The quoting style of the names a command prints on standard output, as -N, --literal,
// --quoting-style and QUOTING_STYLE choose it (ls, stat, readlink).
#pragma once

#include "args.h"
#include "quote.h"

namespace zfa::cli {

// The quoting style of names printed on standard output: shell-escape on a terminal, else
// literal; overridden by -N, --literal and --quoting-style.
Quoting output_quoting(const Args& args);
// The same, from `fallback` when no option chooses.
Quoting output_quoting(const Args& args, Quoting fallback);
// The style that QUOTING_STYLE names (ls and stat read it), else `fallback`, after a warning
// when it names none.
Quoting environment_quoting(const char* command, Quoting fallback);
// The options that choose it, for the commands that print names.
inline constexpr int kQuotingStyle = 300;
inline constexpr OptionSpec kLiteralOption{'N', "literal", nullptr,
                                           "print names as they are, also on a terminal"};
inline constexpr OptionSpec kQuotingOption{
    kQuotingStyle, "quoting-style", "WORD",
    "quote names in style WORD: literal, shell, shell-always, shell-escape, "
    "shell-escape-always, c, c-maybe, escape, locale or clocale (default: shell-escape on a "
    "terminal, literal otherwise)",
    "literal shell shell-always shell-escape shell-escape-always c c-maybe escape locale "
    "clocale"};

}  // namespace zfa::cli
