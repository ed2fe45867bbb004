// SPDX-License-Identifier: MIT
#include "observer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace zfa::internal {

namespace {

// Paths are kept whole up to this length; no path the platform takes is longer. A data field's
// bytes are never kept.
constexpr uint64_t kMostKept = 1 << 16;

// The payload bytes before a data field: the fixed fields and the data's count.
uint64_t bytes_before_data(const CommandShape& shape) {
  if (shape.find(FieldKind::data) < 0) return kMostKept;
  return shape.fixed_width() + kCountSize;
}

// A switch to 0 or to the start id leaves the start id; any other id is taken as it was sent.
std::optional<uint32_t> id_in_force(uint32_t sent, std::optional<uint32_t> start) {
  if (sent == 0 || sent == start) return start;
  return sent;
}

}  // namespace

void Observer::request(std::string_view bytes) {
  while (!bytes.empty()) {
    if (header_have_ < kHeaderSize) {
      const size_t take = std::min(bytes.size(), kHeaderSize - header_have_);
      std::memcpy(header_ + header_have_, bytes.data(), take);
      header_have_ += take;
      bytes.remove_prefix(take);
      if (header_have_ < kHeaderSize) return;
      RequestHeader h;
      std::memcpy(&h, header_, sizeof h);
      payload_left_ = h.length;
      // Without an audit record only an identity switch is followed to its reply; any other
      // request is only counted, so that the replies stay matched with their requests.
      followed_ = audit_ || h.code == REQ_SET_IDENTITY;
      // From the moment a switch goes out, the identity is the one it leaves: not known until
      // its reply says.
      if (h.code == REQ_SET_IDENTITY) ++switches_unanswered_;
      keep_left_ = 0;
      if (followed_) follow(h);
      if (payload_left_ == 0) frame_complete();
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), payload_left_));
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(take, keep_left_));
    if (keep > 0) current_.kept.append(bytes.substr(0, keep));
    keep_left_ -= keep;
    payload_left_ -= take;
    bytes.remove_prefix(take);
    if (payload_left_ == 0) frame_complete();
  }
}

void Observer::follow(const RequestHeader& h) {
  current_ = SentRequest{};
  current_.number = requests_;
  current_.code = h.code;
  current_.length = h.length;
  // The clocks are read for the audit record alone.
  if (audit_) {
    current_.time = std::chrono::system_clock::now();
    current_.sent = std::chrono::steady_clock::now();
  }
  const CommandShape* shape = find_command_shape(h.code);
  keep_left_ = std::min<uint64_t>(h.length, shape ? bytes_before_data(*shape) : kMostKept);
}

// current_ is made afresh at the next request that is followed.
void Observer::frame_complete() {
  if (followed_) waiting_.push_back(std::move(current_));
  ++requests_;
  header_have_ = 0;
}

void Observer::read_start_ids_from(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    uint32_t real = 0;
    if (!(fields >> key >> real)) continue;
    if (key == "Uid:") start_uid_ = real;
    if (key == "Gid:") start_gid_ = real;
  }
}

void Observer::reply(const RequestHeader& header, std::string_view payload) {
  if (replies_ == requests_) return;  // a reply to nothing sent: the channel refuses it
  const uint64_t number = replies_++;
  if (waiting_.empty() || waiting_.front().number != number) return;  // not followed
  SentRequest request = std::move(waiting_.front());
  waiting_.pop_front();
  if (audit_) audit(request, header, payload);
  if (request.code == REQ_SET_IDENTITY) identity_answered(request, header, payload);
}

IdentityInForce Observer::identity() const {
  IdentityInForce now = answered_;
  if (switches_unanswered_ > 0) now.known = false;
  return now;
}

std::optional<Identity> Observer::effective(const IdentityInForce& identity) const {
  if (!identity.known) return std::nullopt;
  const std::optional<uint32_t> uid = id_in_force(identity.uid_sent, start_uid_);
  const std::optional<uint32_t> gid = id_in_force(identity.gid_sent, start_gid_);
  if (!uid || !gid) return std::nullopt;
  return Identity{*uid, *gid};
}

// The record is read with the protocol table's readers, the ones behind the tool's trace.
void Observer::audit(const SentRequest& request, const RequestHeader& header,
                     std::string_view payload) {
  AuditRecord r;
  r.time = request.time;
  r.duration = std::chrono::steady_clock::now() - request.sent;
  r.code = request.code;
  const CommandShape* shape = find_command_shape(request.code);
  r.command = shape ? shape->name : "unknown command";
  if (answered_.known) {
    r.uid = id_in_force(answered_.uid_sent, start_uid_);
    r.gid = id_in_force(answered_.gid_sent, start_gid_);
  }
  if (shape) {
    const RequestFields fields = read_fields(*shape, request.kept);
    for (const FieldValue& v : fields.fields()) {
      if (v.shape.kind == FieldKind::data) {
        r.numbers.push_back({"data", static_cast<int64_t>(v.count)});
      } else if (field_counted(v.shape.kind)) {
        // A symbolic link's content is what a link leads to, not a path that this request uses.
        if (!(request.code == REQ_SYMLINK && &v == &fields.values[0]))
          r.paths.emplace_back(v.bytes);
      } else {
        r.numbers.push_back({v.shape.name, v.as_signed()});
      }
    }
  }
  const ReplyFields reply =
      read_reply_fields(header.code == request.code ? shape : nullptr, payload);
  r.result = reply.result;
  r.error = reply.error;
  if (reply.has_position) r.numbers.push_back({"position", reply.position});
  if (shape && header.code == request.code && reply.has_count) {
    if (shape->reply == ReplyKind::read_data)
      r.numbers.push_back({"read", static_cast<int64_t>(reply.count)});
    if (shape->reply == ReplyKind::same_length) r.paths.emplace_back(reply.bytes);
  }
  audit_(r);
}

// Each switch first returns to the start identity, so the last one sent decides alone: known
// once it has answered success (result 0 and error 0: a return to the start ids that failed
// leaves error set).
void Observer::identity_answered(const SentRequest& request, const RequestHeader& header,
                                 std::string_view payload) {
  --switches_unanswered_;
  const RequestFields fields = read_fields(command_shape(REQ_SET_IDENTITY), request.kept);
  int32_t status[2] = {-1, -1};
  if (header.code == REQ_SET_IDENTITY && payload.size() >= sizeof status)
    std::memcpy(status, payload.data(), sizeof status);
  answered_.known = fields.complete && status[0] == 0 && status[1] == 0;
  if (!answered_.known) return;
  answered_.uid_sent = static_cast<uint32_t>(fields.first(FieldKind::user_id)->number);
  answered_.gid_sent = static_cast<uint32_t>(fields.first(FieldKind::group_id)->number);
}

}  // namespace zfa::internal
