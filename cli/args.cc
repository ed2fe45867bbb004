// SPDX-License-Identifier: MIT
#include "args.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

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

Identity identity_in_force(const Session& s) {
  const std::optional<Identity> id = s.helper->identity();
  if (!id) throw std::runtime_error("the identity in force is not known");
  return *id;
}

bool at_start_identity(const Session& s) {
  const Identity id = identity_in_force(s);
  return id.uid == ::getuid() && id.gid == ::getgid();
}

}  // namespace zfa::cli
