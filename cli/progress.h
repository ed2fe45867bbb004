// SPDX-License-Identifier: MIT
// Progress of work over many files (the operands of rm or cp, later the entries of a walk), on
// standard error: shown only when standard error is a terminal and the work has taken more than
// about a second, so that a quick command and a command in a pipeline print nothing extra. One
// request (a single copy, a tree removal) reports nothing until it ends, so the count is of
// files and operands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zfa::cli {

class ProgressReport {
 public:
  // `wanted`: not turned off by -q / --no-progress. `label` heads the line ("cp"); `total` is
  // the number of entries expected, 0 when unknown.
  ProgressReport(bool wanted, std::string_view label, uint64_t total = 0);
  ~ProgressReport();
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  // The name worked on now.
  void at(std::string_view name);
  // `entries` more done, with `bytes` more.
  void done(uint64_t entries, uint64_t bytes = 0);

 private:
  void draw();

  bool shown_;
  std::string label_;
  uint64_t total_, entries_ = 0, bytes_ = 0;
  std::string name_;
  std::chrono::steady_clock::time_point start_, last_;
};

// Clears a progress line on the terminal, if one is drawn, before other output goes there; the
// next update draws it again.
void clear_progress_line();

}  // namespace zfa::cli
