// SPDX-License-Identifier: MIT
// What cat's options make of the bytes it copies: line numbers (-n, -b), squeezed empty lines
// (-s), '$' at line ends (-E, with ^M for a carriage return before it), ^I for tabs (-T) and
// ^X / M-X for other unprintable bytes (-v).
// The state runs on from one chunk and one file to the next, as cat's does.
#include "cat_filter.h"

#include <cstdio>

namespace zfa::cli {

CatFilter::CatFilter(const Args& args) {
  for (const auto& [key, value] : args.options) {
    switch (key) {
      case 'A':
        nonprinting_ = ends_ = tabs_ = true;
        break;
      case 'b':
        number_ = nonblank_ = true;
        break;
      case 'e':
        nonprinting_ = ends_ = true;
        break;
      case 'E':
        ends_ = true;
        break;
      case 'n':
        number_ = true;
        break;
      case 's':
        squeeze_ = true;
        break;
      case 't':
        nonprinting_ = tabs_ = true;
        break;
      case 'T':
        tabs_ = true;
        break;
      case 'v':
        nonprinting_ = true;
        break;
    }
  }
}

bool CatFilter::active() const {
  return number_ || squeeze_ || ends_ || tabs_ || nonprinting_;
}

void CatFilter::put_number(std::string& out) {
  char text[32];
  std::snprintf(text, sizeof text, "%6llu\t", ++line_);
  out += text;
}

void CatFilter::put_byte(std::string& out, unsigned char c) const {
  if (c == '\t') {
    out += tabs_ ? "^I" : "\t";
    return;
  }
  if (!nonprinting_) {
    out += static_cast<char>(c);
    return;
  }
  if (c >= 128) {
    out += "M-";
    c = static_cast<unsigned char>(c - 128);
  }
  if (c < 32) {
    out += '^';
    out += static_cast<char>(c + 64);
  } else if (c == 127) {
    out += "^?";
  } else {
    out += static_cast<char>(c);
  }
}

std::string CatFilter::apply(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4 + 16);
  for (char ch : in) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (held_return_) {
      held_return_ = false;
      out += c == '\n' ? "^M" : "\r";
    }
    if (c == '\n') {
      // newlines_: -1 inside a line, else how many line ends in a row (at most 2).
      if (++newlines_ > 0) {
        if (newlines_ >= 2) {
          newlines_ = 2;
          if (squeeze_) continue;  // a second empty line in a row
        }
        if (number_ && !nonblank_) put_number(out);
      }
      if (ends_) out += '$';
      out += '\n';
      continue;
    }
    if (newlines_ >= 0 && number_) put_number(out);
    newlines_ = -1;
    // -E shows a carriage return that ends a line as ^M, as cat does (also without -v): it
    // waits for the next byte, which may come in the next chunk or the next file.
    if (c == '\r' && ends_ && !nonprinting_) {
      held_return_ = true;
      continue;
    }
    put_byte(out, c);
  }
  return out;
}

std::string CatFilter::finish() {
  const bool held = held_return_;
  held_return_ = false;
  return held ? "\r" : "";
}

}  // namespace zfa::cli
