// SPDX-License-Identifier: MIT
#include "remove.h"

#include <algorithm>

namespace zfa::cli {

int count_entries(Helper& helper, const std::string& dir) {
  ListReply listed = helper.list_directory(dir);
  if (listed.result != 0) return -1;
  return static_cast<int>(
      std::count_if(listed.names.begin(), listed.names.end(),
                    [](const std::string& n) { return n != "." && n != ".."; }));
}

}  // namespace zfa::cli
