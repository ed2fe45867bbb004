// SPDX-License-Identifier: MIT
// The helpers of this run, which a signal that ends zfa (SIGINT, SIGTERM, SIGHUP, SIGPIPE) ends
// first: a helper left behind would go on with its request (a copy of gigabytes, a tree removal)
// for nobody. Those that zfa starts are owned by an OwnedHelper, watched by id while they live;
// every helper started from zfa's Options, the ones that the library starts by itself too (a
// walk's), is also known by a process descriptor that it reports as it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "args.h"
#include "zfa/client.h"

namespace zfa::cli {

// A helper that zfa started: watched from its start, so that an ending signal kills and reaps
// it, until it has ended and been reaped.
class OwnedHelper : public Helper {
 public:
  explicit OwnedHelper(Helper helper);
  OwnedHelper(OwnedHelper&& other) noexcept;
  OwnedHelper& operator=(OwnedHelper&&) = delete;
  // Closes its requests, gives it the close grace to end, kills it after that; then it is no
  // longer watched.
  ~OwnedHelper();

  // How long an ending helper is given to end by itself before it is killed.
  static constexpr std::chrono::seconds kEndingGrace{10};

 private:
  pid_t watched_ = -1;
};

// A second helper beside the session's, like it (Helper::sibling: its Options, the identity in
// force) and owned as it is. Throws as Helper::start does; empty after a diagnostic when the new
// helper refuses the identity.
std::optional<OwnedHelper> second_helper(Session& session);

// A file that zfa made and must not leave behind (a move's partial copy) while it is there:
// a signal that ends zfa meanwhile first removes it, by a helper of its own switched to
// `made_by`, before it ends the other helpers; where that fails it names the file on standard
// error. One at a time.
void leave_nothing_behind(const std::string& path, const Identity& made_by);
void nothing_left_behind();

// Installs the handler of the ending signals (one that was ignored when zfa started, as under
// nohup or in a background job, stays ignored). The handler kills and reaps every helper of the
// run and ends zfa by the same signal, as it would have ended without it.
// `program` is the helper program that removes a file left behind.
void end_helpers_on_signals(const std::string& program);

// Makes the channel that started helpers report over; false where the platform has none (then
// only the helpers zfa watches by id are ended).
bool open_started_helpers();

// Options::before_exec: in the child, before the helper program runs, it reports a process
// descriptor of itself, and passes over the reports of helpers that are gone. Async-signal-safe.
void report_started_helper();

// In a signal handler: SIGKILL to every helper that reported itself, and each reaped.
// Async-signal-safe.
void end_started_helpers();

}  // namespace zfa::cli
