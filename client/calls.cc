// Typed calls: one request, one reply of the command's shape.
#include <cstring>

#include "replies.h"
#include "zfa/client.h"

namespace zfa {

namespace {

template <class T>
T load(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

Status status_of(const Reply& r) {
  return Status{load<int32_t>(r.payload, 0), load<int32_t>(r.payload, 4)};
}

}  // namespace

namespace detail {

// The reply must repeat the request's code and carry at least a result and an error code.
static void check_reply(const Reply& r, uint32_t code, const char* name) {
  if (r.header.code != code || r.payload.size() < kStatusSize ||
      r.header.length != r.payload.size()) {
    throw ChannelError(std::string("malformed reply to ") + name, std::nullopt);
  }
}

static bool is_counted(const Reply& r) {
  return r.payload.size() >= kStatusSize + 4 &&
         load<uint32_t>(r.payload, kStatusSize) == r.payload.size() - kStatusSize - 4;
}

Status plain_reply(const Reply& r, uint32_t code, const char* name) {
  check_reply(r, code, name);
  if (r.payload.size() != kStatusSize) {
    throw ChannelError(std::string("reply to ") + name + " is not a plain reply", std::nullopt);
  }
  return status_of(r);
}

DataReply counted_reply(const Reply& r, uint32_t code, const char* name) {
  check_reply(r, code, name);
  if (!is_counted(r)) {
    throw ChannelError(std::string("reply to ") + name + " is not a counted reply", std::nullopt);
  }
  DataReply out;
  static_cast<Status&>(out) = status_of(r);
  out.data = r.payload.substr(kStatusSize + 4);
  return out;
}

static void check_block(const Reply& r, uint32_t code, const char* name, size_t n) {
  check_reply(r, code, name);
  if (r.payload.size() != kStatusSize + n) {
    throw ChannelError(std::string("reply to ") + name + " has a block of the wrong size",
                       std::nullopt);
  }
}

StatReply stat_reply(const Reply& r, uint32_t code, const char* name) {
  StatReply out;
  check_block(r, code, name, sizeof out.st);
  static_cast<Status&>(out) = status_of(r);
  std::memcpy(&out.st, r.payload.data() + kStatusSize, sizeof out.st);
  return out;
}

PositionReply position_reply(const Reply& r, uint32_t code, const char* name) {
  PositionReply out;
  check_block(r, code, name, sizeof out.position);
  static_cast<Status&>(out) = status_of(r);
  std::memcpy(&out.position, r.payload.data() + kStatusSize, sizeof out.position);
  return out;
}

// With no listing open the helper answers in the plain shape, without a name.
EntryReply entry_reply(const Reply& r) {
  check_reply(r, REQ_READDIR, "readdir");
  EntryReply out;
  static_cast<Status&>(out) = status_of(r);
  if (r.payload.size() == kStatusSize) {
    out.listing_open = false;
    return out;
  }
  if (!is_counted(r)) throw ChannelError("malformed reply to readdir", std::nullopt);
  out.name = r.payload.substr(kStatusSize + 4);
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

Status plain(Helper& h, const Request& request, const char* name) {
  return plain_reply(h.call(request), request.code(), name);
}

DataReply counted(Helper& h, const Request& request, const char* name) {
  return counted_reply(h.call(request), request.code(), name);
}

StatReply stat_block(Helper& h, const Request& request, const char* name) {
  return stat_reply(h.call(request), request.code(), name);
}

PositionReply position_block(Helper& h, const Request& request, const char* name) {
  return position_reply(h.call(request), request.code(), name);
}

}  // namespace

void Helper::echo() {
  Reply r = call(Request(REQ_ECHO));
  if (r.header.length != 0 || r.header.code != REQ_ECHO || !r.payload.empty()) {
    throw ChannelError("malformed echo reply", std::nullopt);
  }
}

Status Helper::set_identity(uint32_t uid, uint32_t gid) {
  return plain(*this, Request(REQ_SET_IDENTITY).u32(uid).u32(gid), "set_identity");
}

Status Helper::mkdir(std::string_view path, uint16_t mode) {
  return plain(*this, Request(REQ_MKDIR).u16(mode).field(path), "mkdir");
}

Status Helper::mkdir_parents(std::string_view path, uint16_t mode) {
  return plain(*this, Request(REQ_MKDIR_PARENTS).u16(mode).field(path), "mkdir_parents");
}

Status Helper::link(std::string_view existing, std::string_view new_path) {
  return plain(*this, Request(REQ_LINK).field(existing).field(new_path), "link");
}

Status Helper::symlink(std::string_view content, std::string_view new_path) {
  return plain(*this, Request(REQ_SYMLINK).field(content).field(new_path), "symlink");
}

Status Helper::copy(std::string_view source, std::string_view destination, uint16_t mode) {
  return plain(*this, Request(REQ_COPY).u16(mode).field(source).field(destination), "copy");
}

StatReply Helper::stat(std::string_view path) {
  return stat_block(*this, Request(REQ_STAT).field(path), "stat");
}

StatReply Helper::lstat(std::string_view path) {
  return stat_block(*this, Request(REQ_LSTAT).field(path), "lstat");
}

Status Helper::remove(std::string_view path) {
  return plain(*this, Request(REQ_REMOVE).field(path), "remove");
}

Status Helper::unlink(std::string_view path) {
  return plain(*this, Request(REQ_UNLINK).field(path), "unlink");
}

Status Helper::rmdir(std::string_view path) {
  return plain(*this, Request(REQ_RMDIR).field(path), "rmdir");
}

Status Helper::rmdir_tree(std::string_view path) {
  return plain(*this, Request(REQ_RMDIR_TREE).field(path), "rmdir_tree");
}

Status Helper::opendir(std::string_view path) {
  return plain(*this, Request(REQ_OPENDIR).field(path), "opendir");
}

Status Helper::closedir() {
  return plain(*this, Request(REQ_CLOSEDIR), "closedir");
}

EntryReply Helper::readdir() {
  return entry_reply(call(Request(REQ_READDIR)));
}

Status Helper::open(std::string_view path, int32_t flags, uint16_t mode) {
  return plain(*this, Request(REQ_OPEN).i32(flags).u16(mode).field(path), "open");
}

Status Helper::close() {
  return plain(*this, Request(REQ_CLOSE), "close");
}

// File data moves without copies of its own: a read reply's data is read straight into the
// result, and a write's data is sent from the caller's memory after the fields before it.
DataReply Helper::read(uint64_t size) {
  send(Request(REQ_READ).u64(size));
  DataReply out;
  static_cast<Status&>(out) = read_counted_append(REQ_READ, "read", out.data);
  return out;
}

// More than one request carries is never announced: the rest would be read as requests.
Status Helper::write(std::string_view data) {
  data = data.substr(0, kTransferLimit);
  Request head = Request(REQ_WRITE).u32(static_cast<uint32_t>(data.size()));
  send_with_data(head.force_length(static_cast<uint32_t>(4 + data.size())).bytes(), data);
  return plain_reply(read_reply(), REQ_WRITE, "write");
}

DataReply Helper::pread(uint64_t size, int64_t offset) {
  send(Request(REQ_PREAD).u64(size).i64(offset));
  DataReply out;
  static_cast<Status&>(out) = read_counted_append(REQ_PREAD, "pread", out.data);
  return out;
}

Status Helper::pwrite(int64_t offset, std::string_view data) {
  data = data.substr(0, kTransferLimit);
  Request head = Request(REQ_PWRITE).i64(offset).u32(static_cast<uint32_t>(data.size()));
  send_with_data(head.force_length(static_cast<uint32_t>(12 + data.size())).bytes(), data);
  return plain_reply(read_reply(), REQ_PWRITE, "pwrite");
}

PositionReply Helper::seek(int64_t offset, int32_t whence) {
  return position_block(*this, Request(REQ_SEEK).i64(offset).i32(whence), "seek");
}

StatReply Helper::fstat() {
  return stat_block(*this, Request(REQ_FSTAT), "fstat");
}

DataReply Helper::readlink(std::string_view path) {
  return counted(*this, Request(REQ_READLINK).field(path), "readlink");
}

Status Helper::truncate(int64_t length) {
  return plain(*this, Request(REQ_TRUNCATE).i64(length), "truncate");
}

PositionReply Helper::extend(int64_t size) {
  return position_block(*this, Request(REQ_EXTEND).i64(size), "extend");
}

Status Helper::chmod(std::string_view path, uint16_t mode) {
  return plain(*this, Request(REQ_CHMOD).u16(mode).field(path), "chmod");
}

DataReply Helper::mkstemp(std::string_view name_template, uint16_t mode) {
  return counted(*this, Request(REQ_MKSTEMP).u16(mode).field(name_template), "mkstemp");
}

Status Helper::rename(std::string_view old_path, std::string_view new_path) {
  return plain(*this, Request(REQ_RENAME).field(old_path).field(new_path), "rename");
}

}  // namespace zfa
