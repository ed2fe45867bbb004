// SPDX-License-Identifier: MIT
// Every helper started from zfa's Options, the ones that the library starts by itself too (a
// walk's helper), known to zfa by a process descriptor, so that a signal that ends zfa can end
// them all.
#pragma once

namespace zfa::cli {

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
