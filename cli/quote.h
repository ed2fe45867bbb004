// SPDX-License-Identifier: MIT
// Names and words as coreutils quotes them in messages and listings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
std::string shown(std::string_view name, Quoting quoting);
// The columns that `text` takes on a terminal, as ls counts them.
size_t display_width(std::string_view text);
// `name` with each byte that is no printable character shown as '?', as ls -q shows it.
std::string with_questions(std::string_view name);

}  // namespace zfa::cli
