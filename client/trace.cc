// SPDX-License-Identifier: MIT
#include "trace.h"

#include <string>

namespace zfa::internal {

namespace {

void emit(const TraceFn& fn, Direction d, std::string_view head, std::string_view data) {
  if (!fn) return;
  if (data.empty()) return fn(d, head);
  std::string frame;
  frame.reserve(head.size() + data.size());
  frame.append(head).append(data);
  fn(d, frame);
}

}  // namespace

void Trace::request(std::string_view head, std::string_view data) const {
  emit(fn_, Direction::request, head, data);
}

void Trace::reply(std::string_view frame) const {
  emit(fn_, Direction::reply, frame, {});
}

void Trace::reply(std::string_view head, std::string_view data) const {
  emit(fn_, Direction::reply, head, data);
}

}  // namespace zfa::internal
