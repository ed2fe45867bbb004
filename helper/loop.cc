// SPDX-License-Identifier: MIT
#include "loop.h"

#include <iterator>

#include "codec.h"
#include "handlers.h"
#include "transport.h"

namespace {

using namespace zfa;

constexpr int kStatusChannelEnded = 0;
constexpr int kStatusFailed = 255;  // exit(-1) as the parent sees it

// One row per command code, in code order; the checks below hold the table to that.
// The handler is a reference, so that a row cannot leave it out.
struct DispatchRow {
  uint32_t code;
  HandlerFunction& handler;
};

constexpr DispatchRow kDispatch[] = {
    {REQ_ECHO, handle_echo},
    {REQ_SET_IDENTITY, handle_set_identity},
    {REQ_MKDIR, handle_mkdir},
    {REQ_MKDIR_PARENTS, handle_mkdir},
    {REQ_LINK, handle_link},
    {REQ_SYMLINK, handle_link},
    {REQ_COPY, handle_copy},
    {REQ_STAT, handle_stat},
    {REQ_LSTAT, handle_stat},
    {REQ_REMOVE, handle_remove},
    {REQ_UNLINK, handle_remove},
    {REQ_RMDIR, handle_remove},
    {REQ_OPENDIR, handle_opendir},
    {REQ_CLOSEDIR, handle_closedir},
    {REQ_READDIR, handle_readdir},
    {REQ_OPEN, handle_open},
    {REQ_CLOSE, handle_close},
    {REQ_READ, handle_read},
    {REQ_WRITE, handle_write},
    {REQ_PREAD, handle_pread},
    {REQ_PWRITE, handle_pwrite},
    {REQ_SEEK, handle_seek},
    {REQ_FSTAT, handle_fstat},
    {REQ_READLINK, handle_readlink},
    {REQ_RMDIR_TREE, handle_rmdir_tree},
    {REQ_TRUNCATE, handle_truncate},
    {REQ_EXTEND, handle_extend},
    {REQ_CHMOD, handle_chmod},
    {REQ_MKSTEMP, handle_mkstemp},
    {REQ_RENAME, handle_rename},
};

constexpr bool rows_follow_codes() {
  for (uint32_t i = 0; i < std::size(kDispatch); ++i) {
    if (kDispatch[i].code != i) return false;
  }
  return true;
}

static_assert(std::size(kDispatch) == REQ_LAST + 1, "every command code needs a row");
static_assert(rows_follow_codes(), "row i must hold code i and a handler");

}  // namespace

bool handle_echo(HelperState& s, const RequestHeader& h) {
  if (!FieldReader(s.channel, h.length).complete()) return false;
  return swrite(s.channel, &h, sizeof h);
}

int serve(HelperState& s) {
  // Nothing may escape the loop: an exception (memory that cannot be had) would otherwise end the
  // helper through std::terminate, which prints. Whatever is thrown ends it with 255, quietly.
  try {
    if (!s.filebuf) return kStatusFailed;  // a start-up error: no transfer buffer
    prepare_channel(s.channel);
    for (;;) {
      s.channel.sread_start = true;
      RequestHeader h;
      if (!sread(s.channel, &h, sizeof h)) return kStatusChannelEnded;
      if (h.code > REQ_LAST) return kStatusFailed;
      begin_request(s.channel, h);
      if (!kDispatch[h.code].handler(s, h)) return kStatusFailed;
      // The reply writers refused a reply to a request not read exactly; a handler that wrote
      // none is caught here.
      if (!request_read_exactly(s.channel)) return kStatusFailed;
    }
  } catch (...) {
    return kStatusFailed;
  }
}
