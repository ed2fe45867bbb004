// SPDX-License-Identifier: MIT
#include "args.h"

#include <algorithm>

namespace zfa::cli {

bool Args::has(int key) const {
  for (const auto& [k, v] : options) {
    if (k == key) return true;
  }
  return false;
}

const std::string* Args::value(int key) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : options) {
    if (k == key) found = &v;
  }
  return found;
}

int Args::last_of(std::initializer_list<int> keys) const {
  int last = 0;
  for (const auto& [k, v] : options) {
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) last = k;
  }
  return last;
}

void no_file_operands(const std::string&, Args&) {}

}  // namespace zfa::cli
