// SPDX-License-Identifier: MIT
// Names and words in messages and listings, quoted as coreutils quotes them: file names in the
// shell-escape styles ('a b', "it's", 'a'$'\303''b'), other words (modes, sizes, templates) in
// the locale style ('a\303b', or with curved quotes in a UTF-8 locale).
#include "quote.h"

#include <langinfo.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace zfa::cli {
namespace {

// One piece of a name: a run of bytes that is one printable character, or one byte to escape.
struct Piece {
  size_t at;
  size_t size;
  bool escape;
};

// Splits `name` into pieces as the locale's multibyte characters make it.
template <class Fn>
void scan(std::string_view name, Fn each) {
  std::mbstate_t state{};
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      each(Piece{i, 1, c < 0x20 || c == 0x7f});
      ++i;
      continue;
    }
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, name.data() + i, name.size() - i, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0 ||
        !std::iswprint(static_cast<wint_t>(wc))) {
      state = {};
      each(Piece{i, 1, true});
      ++i;
      continue;
    }
    each(Piece{i, n, false});
    i += n;
  }
}

// \n, \t ... for the control characters that have a letter, else three octal digits.
void append_escape(std::string& out, unsigned char c) {
  static const char kNamed[] = "\a\b\t\n\v\f\r";
  static const char kLetters[] = "abtnvfr";
  if (const char* p = c != 0 ? std::strchr(kNamed, c) : nullptr; p != nullptr) {
    out += '\\';
    out += kLetters[p - kNamed];
    return;
  }
  char octal[5];
  std::snprintf(octal, sizeof octal, "\\%03o", c);
  out += octal;
}

// How one printable ASCII character of a name counts in the shell styles: `special` when the
// shell would take it apart (the name then needs quotes), `plain` when it may stand inside
// double quotes as it is (a name of only such characters and a single quote is shown as "...").
struct ShellClass {
  bool special;
  bool plain;
};

ShellClass shell_class(char c, size_t position, size_t size) {
  switch (c) {
    case '{':
    case '}':
      if (size != 1) return {false, false};
      [[fallthrough]];
    case '#':
    case '~':
      if (position != 0) return {false, false};
      [[fallthrough]];
    case ' ':
      return {true, true};
    case '\'':
      return {true, true};
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '\\':
    case '^':
    case '`':
    case '|':
      return {true, false};
    default:
      return {false, true};
  }
}

// The shell styles: '...' around the name, a single quote as '\''. With `escapes` (the
// shell-escape styles) what cannot be shown is a $'\ooo' run that the next escaped byte joins;
// without, it stands as it is, and only a newline, return or tab asks for the quotes. Without
// `always`, a name that the shell would take as it is stands bare.
std::string quote_shell(std::string_view name, bool always, bool escapes = true) {
  bool needs = always || name.empty(), single = false, plain = true;
  scan(name, [&](Piece p) {
    ShellClass k;
    if (p.escape) {
      const char c = name[p.at];
      k = {escapes || c == '\n' || c == '\r' || c == '\t', false};
    } else {
      k = p.size > 1 ? ShellClass{false, true} : shell_class(name[p.at], p.at, name.size());
    }
    needs = needs || k.special;
    plain = plain && k.plain;
    single = single || (p.size == 1 && name[p.at] == '\'');
  });
  if (!needs) return std::string(name);
  if (single && plain) return "\"" + std::string(name) + "\"";
  // `in_escape`: a $'... run is open and the next plain piece must close it.
  auto quoted = [&](bool in_escape) {
    std::string out = "'";
    scan(name, [&](Piece p) {
      if (p.escape && escapes) {
        if (!in_escape) out += "'$'";
        in_escape = true;
        append_escape(out, static_cast<unsigned char>(name[p.at]));
        return;
      }
      if (p.size == 1 && name[p.at] == '\'') {
        out += "'\\''";  // also closes an open $'... run
        in_escape = false;
        return;
      }
      if (in_escape) out += "''";
      in_escape = false;
      out.append(name.substr(p.at, p.size));
    });
    out += '\'';
    return std::pair(out, in_escape);
  };
  auto [out, ends_in_escape] = quoted(false);
  // coreutils quotes a name with a single quote twice, the second time from where the first
  // ended: after a $'... run, as if one were still open ('''a'\'''$'\t' for a'<TAB>).
  if (single && ends_in_escape) out = quoted(true).first;
  return out;
}

// The C styles: backslash escapes for what cannot be shown, '"' and '\\', in double quotes
// (c), in them only where something is escaped (c-maybe), or without quotes (escape; ls's
// escapes a blank too).
std::string quote_c(std::string_view name, Quoting style) {
  const bool quotes = style != Quoting::escape && style != Quoting::escape_blanks;
  const bool maybe = style == Quoting::c_maybe, blanks = style == Quoting::escape_blanks;
  bool forced = false;
  std::string out;
  scan(name, [&](Piece p) {
    const std::string_view piece = name.substr(p.at, p.size);
    if (p.escape) {
      append_escape(out, static_cast<unsigned char>(name[p.at]));
      forced = true;
    } else if (piece == "\"" && quotes) {
      out += "\\\"";
      forced = true;
    } else if (piece == "\\" || (piece == " " && blanks)) {
      out += '\\';
      out += piece;
    } else {
      out += piece;
    }
  });
  if (!quotes) return out;
  if (maybe && !forced) return std::string(name);  // a backslash alone asks for nothing
  return "\"" + out + "\"";
}

bool utf8_locale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// The locale styles: '...' (clocale: "...") in the C locale, curved quotes in a UTF-8 one;
// backslash escapes for what cannot be shown, the closing quote and '\\'.
std::string quote_locale(std::string_view text, bool clocale) {
  const bool curved = utf8_locale();
  const std::string_view mark = clocale ? "\"" : "'";
  const std::string_view open = curved ? "\u2018" : mark, close = curved ? "\u2019" : mark;
  std::string out(open);
  scan(text, [&](Piece p) {
    const std::string_view piece = text.substr(p.at, p.size);
    if (p.escape) {
      append_escape(out, static_cast<unsigned char>(text[p.at]));
    } else if (piece == "\\" || piece == close) {
      out += '\\';
      out += piece;
    } else {
      out += piece;
    }
  });
  out += close;
  return out;
}

}  // namespace

std::string quote(std::string_view name, bool always) {
  return quote_shell(name, always);
}

std::string quote_text(std::string_view text) {
  return quote_locale(text, false);
}

size_t display_width(std::string_view text) {
  size_t width = 0;
  if (MB_CUR_MAX == 1) {  // as ls counts in a single-byte locale: the printable bytes
    for (char c : text)
      width += std::isprint(static_cast<unsigned char>(c)) ? 1 : 0;
    return width;
  }
  scan(text, [&](Piece p) {
    const unsigned char c = static_cast<unsigned char>(text[p.at]);
    if (p.escape) {
      width += c < 0x20 || c == 0x7f ? 0 : 1;  // a control takes no column, another byte one
      return;
    }
    if (p.size == 1) {
      ++width;
      return;
    }
    std::mbstate_t state{};
    wchar_t wc;
    std::mbrtowc(&wc, text.data() + p.at, p.size, &state);
    const int w = ::wcwidth(wc);
    width += w > 0 ? static_cast<size_t>(w) : 0;
  });
  return width;
}

std::string with_questions(std::string_view name) {
  std::string out;
  scan(name, [&](Piece p) { out += p.escape ? std::string_view("?") : name.substr(p.at, p.size); });
  return out;
}

std::string shown(std::string_view name, Quoting quoting) {
  switch (quoting) {
    case Quoting::literal:
      return std::string(name);
    case Quoting::shell:
    case Quoting::shell_always:
      return quote_shell(name, quoting == Quoting::shell_always);
    case Quoting::shell_plain:
    case Quoting::shell_plain_always:
      return quote_shell(name, quoting == Quoting::shell_plain_always, false);
    case Quoting::c:
    case Quoting::c_maybe:
    case Quoting::escape:
    case Quoting::escape_blanks:
      return quote_c(name, quoting);
    case Quoting::locale:
    case Quoting::clocale:
      return quote_locale(name, quoting == Quoting::clocale);
  }
  return std::string(name);
}

}  // namespace zfa::cli
