// SPDX-License-Identifier: MIT
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "cli.h"
#include "quote.h"

namespace zfa::cli {
namespace {

// Keeps one status line on standard error, rewritten in place. at() and done() store their news
// and then try to draw; a skipped draw loses nothing, as the next one shows the totals so far. The
// destructor erases the line.
constexpr auto kQuietStart = std::chrono::seconds(1);          // quick work shows nothing
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);  // the terminal is not flooded

// Shared by all reports, since clear_progress_line() has no report to ask.
bool line_drawn = false;

std::string amount(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    const char* units = "KMGTPE";
    double v = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // 1536 gives "1.5 KiB"; stopping at 5 keeps the index on 'E'.
    while (v >= 1024 && unit < 5) {
      v /= 1024;
      ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %ciB", v, units[unit]);
  }
  return text;
}

}  // namespace

ProgressReport::ProgressReport(bool wanted, std::string_view label, uint64_t total)
    : shown_(wanted && isatty(STDERR_FILENO)),
      label_(label),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

ProgressReport::~ProgressReport() {
  clear_progress_line();
}

void ProgressReport::at(std::string_view name) {
  name_ = name;
  draw();
}

void ProgressReport::done(uint64_t entries, uint64_t bytes) {
  entries_ += entries;
  bytes_ += bytes;
  draw();
}

void ProgressReport::draw() {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // After a clear, line_drawn is false, so the line returns without the 100 ms wait.
  if (now - start_ < kQuietStart || (line_drawn && now - last_ < kRedrawEvery)) return;
  last_ = now;
  std::string line = "\r\033[K" + label_ + ": " + std::to_string(entries_);
  if (total_ != 0) line += "/" + std::to_string(total_);
  // "1 file", but "1/1 files" when a total is known.
  line += entries_ == 1 && total_ == 0 ? " file" : " files";
  if (bytes_ != 0) line += ", " + amount(bytes_);
  if (!name_.empty()) line += ", " + quote(name_);
  // Buffered standard output goes out first, not into the middle of the drawn line.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  line_drawn = true;
}

void clear_progress_line() {
  if (!line_drawn) return;
  line_drawn = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace zfa::cli
