// SPDX-License-Identifier: MIT
#include "stream.h"

#include <unistd.h>

#include <cstdio>

#include "args.h"
#include "diagnostics.h"
#include "quote.h"

namespace zfa::cli {
namespace {

constexpr uint64_t kLargeTransfer = 64ull << 20;               // smaller transfers show no bar
constexpr auto kQuietStart = std::chrono::seconds(1);          // quick work shows nothing
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);  // the terminal is not flooded

std::string amount(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    const char* units = "KMGTPE";
    double v = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (v >= 1024 && unit < 5) {
      v /= 1024;
      ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %ciB", v, units[unit]);
  }
  return text;
}

// Reads up to `chunk.size()` bytes, fewer only at the end of the input; false on a read error.
bool fill(int fd, std::string& chunk) {
  size_t have = 0;
  while (have < chunk.size()) {
    ssize_t k = ::read(fd, chunk.data() + have, chunk.size() - have);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) break;
    have += static_cast<size_t>(k);
  }
  chunk.resize(have);
  return true;
}

}  // namespace

LocalRead read_local(int fd, size_t size, const std::function<bool(std::string_view)>& each) {
  std::string chunk;
  for (;;) {
    chunk.resize(size);
    if (!fill(fd, chunk)) return {LocalRead::failed, errno};
    if (chunk.empty()) return {LocalRead::ended};
    if (!each(chunk)) return {LocalRead::stopped};
  }
}

bool write_out(std::string_view data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() || output_written();
}

bool standard_input_free(const Session& s, const Command& c) {
  if (!s.stdin_taken) return true;
  complain(std::string(c.name) + ": standard input holds the batch; name a file instead of -");
  return false;
}

TransferBar::TransferBar(std::optional<uint64_t> total, bool unknown_is_large)
    : total_(total),
      shown_(isatty(STDERR_FILENO) && (total ? *total > kLargeTransfer : unknown_is_large)) {}

TransferBar::~TransferBar() {
  if (shown_ && drawn_) std::fputs("\r\033[K", stderr);
}

void TransferBar::advance(uint64_t n) {
  done_ += n;
  if (!shown_) return;
  drawn_ = true;
  double mib = static_cast<double>(done_) / (1 << 20);
  if (!total_ || *total_ == 0) {
    std::fprintf(stderr, "\r%10.1f MiB", mib);
  } else {
    constexpr int kWidth = 30;
    uint64_t shown = std::min(done_, *total_);
    int filled = static_cast<int>(shown * kWidth / *total_);
    std::fprintf(stderr, "\r[%-*s] %3d%% %.1f / %.1f MiB", kWidth, std::string(filled, '#').c_str(),
                 static_cast<int>(shown * 100 / *total_), mib,
                 static_cast<double>(*total_) / (1 << 20));
  }
  std::fflush(stderr);
}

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
  if (now - start_ < kQuietStart || (progress_line_drawn() && now - last_ < kRedrawEvery)) return;
  last_ = now;
  std::string line = "\r\033[K" + label_ + ": " + std::to_string(entries_);
  if (total_ != 0) line += "/" + std::to_string(total_);
  line += entries_ == 1 && total_ == 0 ? " file" : " files";
  if (bytes_ != 0) line += ", " + amount(bytes_);
  if (!name_.empty()) line += ", " + quote(name_);
  std::fflush(stdout);
  draw_progress_line(line);
}

}  // namespace zfa::cli
