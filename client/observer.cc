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
  current_.identity = identity_;
  const CommandShape* shape = find_command_shape(h.code);
  keep_left_ = std::min<uint64_t>(h.length, shape ? bytes_before_data(*shape) : kMostKept);
}

// current_ is made afresh at the next request that is followed.
void Observer::frame_complete() {
  if (followed_) waiting_.push_back(std::move(current_));
  ++requests_;
  header_have_ = 0;
}

// The real ids of the process, as the kernel shows them; without /proc they stay unknown.
void Observer::read_start_ids() {
  const pid_t pid = std::exchange(start_pid_, -1);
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
  if (start_pid_ > 0) read_start_ids();
  const uint64_t number = replies_++;
  if (waiting_.empty() || waiting_.front().number != number) return;  // not followed
  SentRequest request = std::move(waiting_.front());
  waiting_.pop_front();
  if (audit_) audit(request, header, payload);
  if (header.code == REQ_SET_IDENTITY && request.code == REQ_SET_IDENTITY)
    identity_answered(request, payload);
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
  if (request.identity.known) {
    auto in_force = [](uint32_t sent, std::optional<uint32_t> start) -> std::optional<uint32_t> {
      if (sent == 0 || sent == start) return start;
      return sent;
    };
    r.uid = in_force(request.identity.uid_sent, start_uid_);
    r.gid = in_force(request.identity.gid_sent, start_gid_);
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

void Observer::identity_answered(const SentRequest& request, std::string_view payload) {
  const CommandShape& shape = command_shape(REQ_SET_IDENTITY);
  const RequestFields fields = read_fields(shape, request.kept);
  if (!fields.complete || payload.size() < kStatusSize) {
    identity_.known = false;
    return;
  }
  int32_t result = 0, error = 0;
  std::memcpy(&result, payload.data(), sizeof result);
  std::memcpy(&error, payload.data() + 4, sizeof error);
  if (result != 0) {
    identity_.known = false;
    return;
  }
  identity_.known = true;
  identity_.uid_sent = static_cast<uint32_t>(fields.first(FieldKind::user_id)->number);
  identity_.gid_sent = static_cast<uint32_t>(fields.first(FieldKind::group_id)->number);
}

}  // namespace zfa::internal
