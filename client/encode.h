// SPDX-License-Identifier: MIT
// Requests encoded from the protocol's table of command shapes: a typed call names its command
// and passes one value per field, and the table gives their order and wire widths. A call whose
// values do not match its command's fields does not compile.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "zfa/client.h"
#include "zfa/protocol.h"

namespace zfa::internal {

// The type in which a field of each kind is given.
template <FieldKind K>
struct FieldArg;
template <>
struct FieldArg<FieldKind::path> {
  using type = std::string_view;
};
template <>
struct FieldArg<FieldKind::data> {
  using type = std::string_view;
};
template <>
struct FieldArg<FieldKind::mode> {
  using type = uint16_t;
};
template <>
struct FieldArg<FieldKind::flags> {
  using type = int32_t;
};
template <>
struct FieldArg<FieldKind::whence> {
  using type = int32_t;
};
template <>
struct FieldArg<FieldKind::user_id> {
  using type = uint32_t;
};
template <>
struct FieldArg<FieldKind::group_id> {
  using type = uint32_t;
};
template <>
struct FieldArg<FieldKind::count> {
  using type = uint64_t;
};
template <>
struct FieldArg<FieldKind::offset> {
  using type = int64_t;
};

// A request ready to send: its header and fields, then a data field's bytes, which are sent
// after them straight from where they lie (the head carries their count).
struct Encoded {
  Request head;
  std::string_view data;
};

template <FieldKind K>
void put_field(Encoded& e, typename FieldArg<K>::type v) {
  constexpr uint32_t width = field_width(K);
  if constexpr (K == FieldKind::data) {
    e.head.u32(static_cast<uint32_t>(v.size()));
    e.data = v;
  } else if constexpr (K == FieldKind::path) {
    e.head.field(v);
  } else if constexpr (width == 2) {
    e.head.u16(static_cast<uint16_t>(v));
  } else if constexpr (width == 4) {
    e.head.u32(static_cast<uint32_t>(v));
  } else {
    static_assert(width == 8, "a fixed-width field is 2, 4 or 8 bytes");
    e.head.u64(static_cast<uint64_t>(v));
  }
}

template <Command Code, size_t... I, class... Args>
void put_fields(Encoded& e, std::index_sequence<I...>, const Args&... args) {
  (put_field<command_shape(Code).fields()[I].kind>(e, args), ...);
}

// The request of command Code with these field values, in the table's order. The payload length
// counts a data field's bytes; one that would not fit its 32-bit field is refused with
// std::length_error before anything is sent.
template <Command Code, class... Args>
Encoded encode(const Args&... args) {
  static_assert(command_shape(Code).fields().size() == sizeof...(Args),
                "one value for each field of the command");
  Encoded e{Request(Code), {}};
  put_fields<Code>(e, std::index_sequence_for<Args...>{}, args...);
  if (!e.data.empty()) {
    const size_t fields = e.head.bytes().size() - kHeaderSize;
    if (e.data.size() > std::numeric_limits<uint32_t>::max() - fields)
      throw std::length_error("request of " + std::to_string(fields) + " + " +
                              std::to_string(e.data.size()) + " bytes does not fit a frame");
    e.head.force_length(static_cast<uint32_t>(fields + e.data.size()));
  }
  return e;
}

}  // namespace zfa::internal
