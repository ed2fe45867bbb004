// SPDX-License-Identifier: MIT
// What the library learns from the frames that cross the wire, whoever built them (a typed call,
// a pipelined one, raw bytes): each request is matched with its reply, in order, and the
// effective identity in force follows every identity switch sent and answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "zfa/client.h"

namespace zfa::internal {

// The effective identity in force as the parent can know it.
struct IdentityInForce {
  // False after a switch that failed (it may have left either id) and while a switch is
  // unanswered.
  bool known = true;
  // The ids of the last switch, as they were sent (0: the start id); both 0 before any switch.
  // They bring another helper started the same way to the same identity.
  uint32_t uid_sent = 0, gid_sent = 0;
};

// One request seen going out, waiting for its reply: every request when an audit record is
// kept, the identity switches alone otherwise.
struct SentRequest {
  uint64_t number = 0;  // of the requests sent, counted from 0
  uint32_t code = 0;
  uint32_t length = 0;  // the header's payload length
  // The payload's fields, the bytes of a data field left out; kept for an audit record and for
  // an identity switch alone.
  std::string kept;
  std::chrono::system_clock::time_point time;
  std::chrono::steady_clock::time_point sent;
};

class Observer {
 public:
  // Request bytes as they are sent: any number of frames, or part of one.
  void request(std::string_view bytes);
  // One whole reply frame's header and payload (a counted reply's data may be left out).
  void reply(const RequestHeader& header, std::string_view payload);

  // In force once every request sent has run: unknown while a switch's reply has not come.
  IdentityInForce identity() const;
  // The effective ids that an identity stands for; empty when it is not known, or names a start
  // id that is not.
  std::optional<Identity> effective(const IdentityInForce& identity) const;
  // The helper's start ids, which a switch to 0 (or to them) returns to; unknown by default.
  void set_start_ids(uint32_t uid, uint32_t gid) {
    start_uid_ = uid;
    start_gid_ = gid;
  }
  // The real ids of a running helper, as the kernel shows them; without /proc they stay unknown.
  void read_start_ids_from(pid_t pid);
  // Set before the first request: the requests already sent were not timed.
  void set_audit(AuditFn audit) { audit_ = std::move(audit); }

 private:
  void follow(const RequestHeader& header);
  void frame_complete();
  void identity_answered(const SentRequest& request, const RequestHeader& header,
                         std::string_view payload);

  // The request being read from the stream of request bytes.
  char header_[kHeaderSize];
  size_t header_have_ = 0;  // of header_'s bytes
  SentRequest current_;
  bool followed_ = false;  // the request being read is followed: it is current_
  uint64_t payload_left_ = 0;
  uint64_t keep_left_ = 0;               // of the payload bytes still to come, how many are kept
  uint64_t requests_ = 0, replies_ = 0;  // seen whole
  std::deque<SentRequest> waiting_;      // the followed requests, in order
  void audit(const SentRequest& request, const RequestHeader& header, std::string_view payload);

  // As the switches answered so far left it: the identity under which the request whose reply
  // comes next ran, since the helper answers in order.
  IdentityInForce answered_;
  uint64_t switches_unanswered_ = 0;

  std::optional<uint32_t> start_uid_, start_gid_;
  AuditFn audit_;
};

}  // namespace zfa::internal
