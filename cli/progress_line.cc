// SPDX-License-Identifier: MIT
#include "progress_line.h"

#include <cstdio>

namespace zfa::cli {
namespace {

bool line_drawn = false;

}  // namespace

void draw_progress_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  line_drawn = true;
}

bool progress_line_drawn() {
  return line_drawn;
}

void clear_progress_line() {
  if (!line_drawn) return;
  line_drawn = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace zfa::cli
