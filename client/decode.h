// SPDX-License-Identifier: MIT
// Typed results from replies that their channel has checked against their request's shape.
#pragma once

#include <cstring>

#include "zfa/client.h"

namespace zfa::internal {

inline Status status_of(const Reply& r) {
  Status s;
  std::memcpy(&s.result, r.payload.data(), sizeof s.result);
  std::memcpy(&s.error, r.payload.data() + 4, sizeof s.error);
  return s;
}

inline StatReply stat_of(const Reply& r) {
  StatReply out;
  static_cast<Status&>(out) = status_of(r);
  std::memcpy(&out.st, r.payload.data() + kStatusSize, sizeof out.st);
  return out;
}

inline PositionReply position_of(const Reply& r) {
  PositionReply out;
  static_cast<Status&>(out) = status_of(r);
  std::memcpy(&out.position, r.payload.data() + kStatusSize, sizeof out.position);
  return out;
}

inline DataReply data_of(const Reply& r) {
  DataReply out;
  static_cast<Status&>(out) = status_of(r);
  out.data = r.payload.substr(kStatusSize + 4);
  return out;
}

// With no listing open the helper answers in the plain shape, without a name.
inline EntryReply entry_of(const Reply& r) {
  EntryReply out;
  static_cast<Status&>(out) = status_of(r);
  if (r.payload.size() == kStatusSize) {
    out.listing_open = false;
    return out;
  }
  out.name = r.payload.substr(kStatusSize + 4);
  return out;
}

}  // namespace zfa::internal
