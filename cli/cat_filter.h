// SPDX-License-Identifier: MIT
// cat's options over the bytes it copies.
#pragma once

#include <string>
#include <string_view>

#include "cli.h"

namespace zfa::cli {

class CatFilter {
 public:
  explicit CatFilter(const Args& args);
  // Whether any option changes the bytes; when not, they are copied as they are.
  bool active() const;
  // The output for the next bytes of input.
  std::string apply(std::string_view in);
  // What is still held back once the input has ended.
  std::string finish();

 private:
  void put_number(std::string& out);
  void put_byte(std::string& out, unsigned char c) const;

  bool number_ = false, nonblank_ = false, squeeze_ = false, ends_ = false, tabs_ = false,
       nonprinting_ = false;
  bool held_return_ = false;  // a carriage return, shown as ^M if a newline follows (-E)
  int newlines_ = 0;
  unsigned long long line_ = 0;
};

// cat's options, for its table.
inline constexpr OptionSpec kCatOptions[] = {
    {'A', "show-all", nullptr, "equivalent to -vET"},
    {'b', "number-nonblank", nullptr, "number nonempty output lines, overrides -n"},
    {'e', nullptr, nullptr, "equivalent to -vE"},
    {'E', "show-ends", nullptr, "display $ at end of each line"},
    {'n', "number", nullptr, "number all output lines"},
    {'s', "squeeze-blank", nullptr, "suppress repeated empty output lines"},
    {'t', nullptr, nullptr, "equivalent to -vT"},
    {'T', "show-tabs", nullptr, "display TAB characters as ^I"},
    {'u', nullptr, nullptr, "(ignored)"},
    {'v', "show-nonprinting", nullptr, "use ^ and M- notation, except for LFD and TAB"},
};

}  // namespace zfa::cli
