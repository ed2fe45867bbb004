// SPDX-License-Identifier: MIT
// What a Helper holds: its process, its channel and its trace hook.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel.h"
#include "followers.h"
#include "observer.h"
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
  Confinement confinement;
  // How it was started (none for an attached conversation): a walk starts its own helper so.
  std::optional<Options> options;
  // "/proc/PID/fd" or "/proc/self/fd", once proven (see query_name).
  std::optional<std::string> own_descriptors;
  // Held while the helper is killed and reaped on a failure, so that cancel() from another
  // thread and the failure of the call in flight end it once.
  std::mutex ending;
  // The helpers that a call in flight started for itself, cancelled with this one.
  internal::Followers followers;

  // The Options that start another helper as this one was started, with the settings made on
  // it since. Throws std::logic_error for an attached conversation, which has none.
  Options options_now() const;
  // The identity that another helper started so is switched to, to stand where this one does.
  // Throws ChannelError once the conversation has failed (a switch may have been cut short),
  // std::logic_error while the identity is not known; nothing has been started then.
  internal::IdentityInForce identity_to_replay() const;
};

namespace internal {

// A helper started with `options` and switched to `identity` (nothing sent for the start
// identity). Throws as Helper::start does, and std::system_error with the switch's error when
// the new helper cannot take the identity (it is ended then).
Helper start_as(const Options& options, const IdentityInForce& identity);
// Switches a helper just started to `identity`: false when it refused.
Status replay(Helper& helper, const IdentityInForce& identity);

}  // namespace internal

}  // namespace zfa
