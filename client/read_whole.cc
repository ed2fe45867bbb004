// SPDX-License-Identifier: MIT
// read_file(path): a whole file in one call, opened, read and closed on the helper.
#include <fcntl.h>

#include "channel.h"
#include "helper_impl.h"
#include "zfa/client.h"

namespace zfa {

DataReply Helper::read_file(std::string_view path) {
  internal::Turn turn(impl_->channel);  // one turn for the three steps, which take it again
  DataReply out;
  const Status opened = open(path, O_RDONLY);
  if (!opened.ok()) {
    static_cast<Status&>(out) = opened;
    return out;
  }
  out = read_file();
  const Status closed = close();
  if (out.ok()) static_cast<Status&>(out) = closed;
  return out;
}

}  // namespace zfa
