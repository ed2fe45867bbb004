// SPDX-License-Identifier: MIT
// Names and words as coreutils quotes them in messages and listings, and the options that
// choose the style of names printed on standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli.h"

namespace zfa::cli {

// Names as coreutils quotes them: `always` as in "cannot stat 'name'", otherwise only where
// the name needs it, as in "name: No such file or directory" and in ls on a terminal.
std::string quote(std::string_view name, bool always = true);
// Words that are no file names (a mode, a size, a template), as coreutils quotes them:
// 'a\303b\'c' in the C locale, with curved quotes in a UTF-8 one.
std::string quote_text(std::string_view text);

// The quoting styles of ls: `shell` and `shell_always` are the shell-escape styles,
// `shell_plain` and `shell_plain_always` the shell styles that escape nothing.
enum class Quoting {
  literal,
  shell,
  shell_always,
  shell_plain,
  shell_plain_always,
  c,
  c_maybe,
  escape,
  escape_blanks,  // as escape, a blank too: ls's escape style
  locale,
  clocale
};
// The quoting style of names printed on standard output: shell-escape on a terminal, else
// literal; overridden by -N, --literal and --quoting-style.
Quoting output_quoting(const Args& args);
// The same, from `fallback` when no option chooses.
Quoting output_quoting(const Args& args, Quoting fallback);
// The style that QUOTING_STYLE names (ls and stat read it), else `fallback`, after a warning
// when it names none.
Quoting environment_quoting(const char* command, Quoting fallback);
std::string shown(std::string_view name, Quoting quoting);
// The columns that `text` takes on a terminal, as ls counts them.
size_t display_width(std::string_view text);
// `name` with each byte that is no printable character shown as '?', as ls -q shows it.
std::string with_questions(std::string_view name);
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
