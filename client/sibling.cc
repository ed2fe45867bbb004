// SPDX-License-Identifier: MIT
// The identity in force, and another helper started like this one and switched to it. Only an
// identity that the helper's own reply confirmed is ever replayed: a switch that failed, one
// whose reply has not come, and any failure of the conversation leave it unknown.
#include <stdexcept>
#include <system_error>

#include "helper_impl.h"

namespace zfa {

Options Helper::Impl::options_now() const {
  if (!options) throw std::logic_error("an attached Helper has no Options to start another with");
  Options o = *options;
  o.reply_timeout = channel.timeout();
  o.close_grace = close_grace;
  o.batch_scheduling = batch_scheduling;
  o.tolerate_pauses = tolerate_pauses;
  return o;
}

internal::IdentityInForce Helper::Impl::identity_to_replay() const {
  channel.check_usable();
  const internal::IdentityInForce identity = trace.observer().identity();
  if (!identity.known) {
    throw std::logic_error(
        "the identity in force is not known (a switch failed, or its reply has not come)");
  }
  return identity;
}

namespace internal {

Status replay(Helper& helper, const IdentityInForce& identity) {
  if (identity.uid_sent == 0 && identity.gid_sent == 0) return {};
  return helper.set_identity(identity.uid_sent, identity.gid_sent);
}

Helper start_as(const Options& options, const IdentityInForce& identity) {
  Helper helper = Helper::start(options);
  const Status switched = replay(helper, identity);
  if (!switched.ok())
    throw std::system_error(switched.code(), "the new helper cannot take the identity in force");
  return helper;
}

}  // namespace internal

std::optional<Identity> Helper::identity() const {
  internal::Turn turn(impl_->channel);
  if (impl_->channel.failed()) return std::nullopt;
  const internal::Observer& observer = impl_->trace.observer();
  return observer.effective(observer.identity());
}

Helper Helper::sibling() const {
  internal::Turn turn(impl_->channel);
  const Options options = impl_->options_now();
  return internal::start_as(options, impl_->identity_to_replay());
}

}  // namespace zfa
