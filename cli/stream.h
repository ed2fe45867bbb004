// SPDX-License-Identifier: MIT
// Bytes between zfa's own streams and the helper, and the progress shown on standard error
// meanwhile (cat, put, cp and the walks).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "progress_line.h"

namespace zfa::cli {

struct Command;
struct Session;

// How a read of local input ended: at its end, stopped by the reader, or failed with `error`.
struct LocalRead {
  enum { ended, stopped, failed } how;
  int error = 0;
};
// The bytes of the local descriptor `fd`, `chunk` at a time (fewer only at the input's end),
// each handed to `each` until it returns false.
LocalRead read_local(int fd, size_t chunk, const std::function<bool(std::string_view)>& each);
// `data` to standard output; false after the diagnostic when the output failed.
bool write_out(std::string_view data);
// Standard input is free for a command's data unless a batch is read from it; false after the
// diagnostic.
bool standard_input_free(const Session& session, const Command& command);

// A progress bar on standard error, for large transfers to or from a terminal user.
class TransferBar {
 public:
  // `total`: the expected bytes, or none when unknown.
  TransferBar(std::optional<uint64_t> total, bool unknown_is_large);
  ~TransferBar();
  TransferBar(const TransferBar&) = delete;
  TransferBar& operator=(const TransferBar&) = delete;

  bool shown() const { return shown_; }
  void advance(uint64_t n);

 private:
  std::optional<uint64_t> total_;
  bool shown_;
  bool drawn_ = false;
  uint64_t done_ = 0;
};

// Progress of work over many files (the operands of rm or cp, later the entries of a walk), on
// standard error: shown only when standard error is a terminal and the work has taken more than
// about a second, so that a quick command and a command in a pipeline print nothing extra. One
// request (a single copy, a tree removal) reports nothing until it ends, so the count is of
// files and operands.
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

}  // namespace zfa::cli
