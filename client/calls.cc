// SPDX-License-Identifier: MIT
// Typed calls: one request, one reply of the command's shape.
#include "decode.h"
#include "helper_impl.h"

namespace zfa {

using internal::ReplyShape;

namespace {

// The request is framed before anything is sent, so that one that cannot be framed is refused
// with the conversation untouched.
Reply converse(internal::Channel& ch, const Request& request, const ReplyShape& shape,
               std::string_view data = {}) {
  const std::string head = request.bytes();
  return internal::in_step(ch, [&] { return ch.converse(head, data, shape); });
}

Status plain(internal::Channel& ch, const Request& request) {
  return internal::status_of(converse(ch, request, ReplyShape::plain(request.code())));
}

StatReply stat_block(internal::Channel& ch, const Request& request) {
  return internal::stat_of(converse(ch, request, ReplyShape::stat(request.code())));
}

PositionReply position_block(internal::Channel& ch, const Request& request) {
  return internal::position_of(converse(ch, request, ReplyShape::position(request.code())));
}

// A read reply's data goes straight into the result.
DataReply read_into(internal::Channel& ch, const Request& request, uint64_t size) {
  const std::string head = request.bytes();
  const ReplyShape shape =
      ReplyShape::counted(request.code(), std::min<uint64_t>(size, kTransferLimit));
  DataReply out;
  static_cast<Status&>(out) =
      internal::in_step(ch, [&] { return ch.converse_counted(head, shape, out.data); });
  return out;
}

// A write's data is sent from the caller's memory after the fields before it. More than one
// request carries is never announced: the rest would be read as requests.
Status write_from(internal::Channel& ch, Request head, std::string_view data) {
  head.u32(static_cast<uint32_t>(data.size()));
  // The payload is the fields so far and the data, which follows them unframed.
  const uint32_t fields = static_cast<uint32_t>(head.bytes().size() - kHeaderSize);
  head.force_length(fields + static_cast<uint32_t>(data.size()));
  return internal::status_of(converse(ch, head, ReplyShape::plain(head.code()), data));
}

}  // namespace

void Helper::echo() {
  converse(impl_->channel, Request(REQ_ECHO), ReplyShape::echo());
}

Status Helper::set_identity(uint32_t uid, uint32_t gid) {
  return plain(impl_->channel, Request(REQ_SET_IDENTITY).u32(uid).u32(gid));
}

Status Helper::mkdir(std::string_view path, uint16_t mode) {
  return plain(impl_->channel, Request(REQ_MKDIR).u16(mode).field(path));
}

Status Helper::mkdir_parents(std::string_view path, uint16_t mode) {
  return plain(impl_->channel, Request(REQ_MKDIR_PARENTS).u16(mode).field(path));
}

Status Helper::link(std::string_view existing, std::string_view new_path) {
  return plain(impl_->channel, Request(REQ_LINK).field(existing).field(new_path));
}

Status Helper::symlink(std::string_view content, std::string_view new_path) {
  return plain(impl_->channel, Request(REQ_SYMLINK).field(content).field(new_path));
}

Status Helper::copy(std::string_view source, std::string_view destination, uint16_t mode) {
  return plain(impl_->channel, Request(REQ_COPY).u16(mode).field(source).field(destination));
}

StatReply Helper::stat(std::string_view path) {
  return stat_block(impl_->channel, Request(REQ_STAT).field(path));
}

StatReply Helper::lstat(std::string_view path) {
  return stat_block(impl_->channel, Request(REQ_LSTAT).field(path));
}

Status Helper::remove(std::string_view path) {
  return plain(impl_->channel, Request(REQ_REMOVE).field(path));
}

Status Helper::unlink(std::string_view path) {
  return plain(impl_->channel, Request(REQ_UNLINK).field(path));
}

Status Helper::rmdir(std::string_view path) {
  return plain(impl_->channel, Request(REQ_RMDIR).field(path));
}

Status Helper::rmdir_tree(std::string_view path) {
  return plain(impl_->channel, Request(REQ_RMDIR_TREE).field(path));
}

Status Helper::opendir(std::string_view path) {
  return plain(impl_->channel, Request(REQ_OPENDIR).field(path));
}

Status Helper::closedir() {
  return plain(impl_->channel, Request(REQ_CLOSEDIR));
}

EntryReply Helper::readdir() {
  return internal::entry_of(converse(impl_->channel, Request(REQ_READDIR), ReplyShape::entry()));
}

Status Helper::open(std::string_view path, int32_t flags, uint16_t mode) {
  return plain(impl_->channel, Request(REQ_OPEN).i32(flags).u16(mode).field(path));
}

Status Helper::close() {
  return plain(impl_->channel, Request(REQ_CLOSE));
}

DataReply Helper::read(uint64_t size) {
  return read_into(impl_->channel, Request(REQ_READ).u64(size), size);
}

Status Helper::write(std::string_view data) {
  return write_from(impl_->channel, Request(REQ_WRITE), data.substr(0, kTransferLimit));
}

DataReply Helper::pread(uint64_t size, int64_t offset) {
  return read_into(impl_->channel, Request(REQ_PREAD).u64(size).i64(offset), size);
}

Status Helper::pwrite(int64_t offset, std::string_view data) {
  return write_from(impl_->channel, Request(REQ_PWRITE).i64(offset),
                    data.substr(0, kTransferLimit));
}

PositionReply Helper::seek(int64_t offset, int32_t whence) {
  return position_block(impl_->channel, Request(REQ_SEEK).i64(offset).i32(whence));
}

StatReply Helper::fstat() {
  return stat_block(impl_->channel, Request(REQ_FSTAT));
}

DataReply Helper::readlink(std::string_view path) {
  return internal::data_of(converse(impl_->channel, Request(REQ_READLINK).field(path),
                                    ReplyShape::counted(REQ_READLINK, kTransferLimit)));
}

Status Helper::truncate(int64_t length) {
  return plain(impl_->channel, Request(REQ_TRUNCATE).i64(length));
}

PositionReply Helper::extend(int64_t size) {
  return position_block(impl_->channel, Request(REQ_EXTEND).i64(size));
}

Status Helper::chmod(std::string_view path, uint16_t mode) {
  return plain(impl_->channel, Request(REQ_CHMOD).u16(mode).field(path));
}

// The helper answers with the template as mkstemp left it: exactly as long as the one sent.
DataReply Helper::mkstemp(std::string_view name_template, uint16_t mode) {
  return internal::data_of(converse(impl_->channel,
                                    Request(REQ_MKSTEMP).u16(mode).field(name_template),
                                    ReplyShape::exact(REQ_MKSTEMP, name_template.size())));
}

Status Helper::rename(std::string_view old_path, std::string_view new_path) {
  return plain(impl_->channel, Request(REQ_RENAME).field(old_path).field(new_path));
}

}  // namespace zfa
