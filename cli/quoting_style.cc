// SPDX-License-Identifier: MIT
#include "quoting_style.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "args.h"
#include "diagnostics.h"

namespace zfa::cli {
namespace {

constexpr std::pair<const char*, Quoting> kStyles[] = {
    {"literal", Quoting::literal},
    {"shell", Quoting::shell_plain},
    {"shell-always", Quoting::shell_plain_always},
    {"shell-escape", Quoting::shell},
    {"shell-escape-always", Quoting::shell_always},
    {"c", Quoting::c},
    {"c-maybe", Quoting::c_maybe},
    {"escape", Quoting::escape},
    {"locale", Quoting::locale},
    {"clocale", Quoting::clocale}};

// The style `word` names, or begins the name of without ambiguity.
bool named_style(std::string_view word, Quoting& q) {
  int found = 0;
  for (const auto& [name, style] : kStyles) {
    if (word == name) {
      q = style;
      return true;
    }
    if (std::string_view(name).starts_with(word)) {
      q = style;
      ++found;
    }
  }
  return found == 1;
}

}  // namespace

Quoting environment_quoting(const char* command, Quoting fallback) {
  const char* env = std::getenv("QUOTING_STYLE");
  if (env == nullptr) return fallback;
  Quoting q;
  if (named_style(env, q)) return q;
  complain(std::string(command) +
           ": ignoring invalid value of environment variable QUOTING_STYLE: " + quote_text(env));
  return fallback;
}

Quoting output_quoting(const Args& args, Quoting fallback) {
  Quoting q = fallback;
  for (const auto& [key, value] : args.options) {
    if (key == 'N') q = Quoting::literal;
    if (key == 'b') q = Quoting::escape;  // ls -b and -Q
    if (key == 'Q') q = Quoting::c;
    if (key == kQuotingStyle) named_style(value, q);
  }
  return q;
}

Quoting output_quoting(const Args& args) {
  return output_quoting(args, isatty(STDOUT_FILENO) ? Quoting::shell : Quoting::literal);
}

}  // namespace zfa::cli
