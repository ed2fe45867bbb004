// Reply decoding shared by the one-at-a-time and the pipelined calls. Each checks that the reply
// repeats the request's code and has the command's shape, and throws ChannelError otherwise.
#pragma once

#include "zfa/client.h"

namespace zfa::detail {

Status plain_reply(const Reply& r, uint32_t code, const char* name);
DataReply counted_reply(const Reply& r, uint32_t code, const char* name);
StatReply stat_reply(const Reply& r, uint32_t code, const char* name);
PositionReply position_reply(const Reply& r, uint32_t code, const char* name);
EntryReply entry_reply(const Reply& r);

}  // namespace zfa::detail
