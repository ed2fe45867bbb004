// SPDX-License-Identifier: MIT
#include "trace.h"

#include <cstring>
#include <string>

namespace zfa::internal {

namespace {

void emit(const TraceFn& fn, Direction d, std::string_view head, std::string_view data) {
  if (!fn) return;
  // A frame in one piece is passed on without a copy; otherwise the joined frame lives only until
  // the hook returns.
  if (data.empty()) return fn(d, head);
  std::string frame;
  frame.reserve(head.size() + data.size());
  frame.append(head).append(data);
  fn(d, frame);
}

RequestHeader header_of(std::string_view frame) {
  RequestHeader h{};
  std::memcpy(&h, frame.data(), std::min<size_t>(frame.size(), sizeof h));
  return h;
}

}  // namespace

void Trace::request(std::string_view head, std::string_view data) const {
  run_caller_code([&] {
    // The observer goes before the hook, so it has seen the whole request even when the hook
    // throws.
    observer_.request(head);
    observer_.request(data);
    emit(fn_, Direction::request, head, data);
  });
}

void Trace::reply(std::string_view frame) const {
  run_caller_code([&] {
    // A frame too short for a header still reaches the hook, but not the observer.
    if (frame.size() >= kHeaderSize) observer_.reply(header_of(frame), frame.substr(kHeaderSize));
    emit(fn_, Direction::reply, frame, {});
  });
}

void Trace::reply(const Reply& reply) const {
  run_caller_code([&] {
    observer_.reply(reply.header, reply.payload);
    // Tested here as well as in emit, so that reply.bytes() is not called without a hook.
    if (fn_) emit(fn_, Direction::reply, reply.bytes(), {});
  });
}

void Trace::reply(std::string_view head, std::string_view data) const {
  run_caller_code([&] {
    // The observer gets only the payload bytes within head; data goes to the hook alone.
    if (head.size() >= kHeaderSize) observer_.reply(header_of(head), head.substr(kHeaderSize));
    emit(fn_, Direction::reply, head, data);
  });
}

}  // namespace zfa::internal
