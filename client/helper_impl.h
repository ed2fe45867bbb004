// SPDX-License-Identifier: MIT
// What a Helper holds: its process, its channel and its trace hook.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel.h"
#include "process.h"
#include "trace.h"
#include "zfa/client.h"

namespace zfa {

// Hidden: a nested type would otherwise take the exported visibility of Helper.
struct __attribute__((visibility("hidden"))) Helper::Impl {
  Impl(internal::OwnedFd request, internal::OwnedFd reply, bool reply_pipe_blocks,
       internal::ChildProcess child);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Closes the channels, waits up to the grace for the helper, then kills and reaps it.
  ~Impl();

  // How long a helper that closed its channels is given to end by itself once a conversation
  // fails.
  static constexpr std::chrono::milliseconds kEndingGrace{1000};

  internal::Trace trace;  // before the channel, which refers to it
  internal::ChildProcess process;
  internal::Channel channel;
  std::chrono::milliseconds close_grace = std::chrono::seconds(10);
  bool batch_scheduling = false;
  bool tolerate_pauses = false;
  // How it was started (none for an attached conversation): a walk starts its own helper so.
  std::optional<Options> options;
  // "/proc/PID/fd" or "/proc/self/fd", once proven (see query_name).
  std::optional<std::string> own_descriptors;
  // Held while the helper is killed and reaped on a failure, so that cancel() from another
  // thread and the failure of the call in flight end it once.
  std::mutex ending;
};

}  // namespace zfa
