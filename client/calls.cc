// SPDX-License-Identifier: MIT
// Typed calls: one request, one reply of the command's shape. Both come from the protocol's table
// of command shapes: the fields are encoded in its order and widths, and the reply is checked
// against the shape that its row and the request's fields give. Each call also states the reply
// kind that its result type decodes, and the build fails when the table says otherwise.
#include "decode.h"
#include "encode.h"
#include "helper_impl.h"

namespace zfa {

using internal::encode;
using internal::Encoded;
using internal::ReplyShape;

namespace {

// The request is framed before anything is sent, so that one that cannot be framed is refused
// with the conversation untouched.
Reply converse(internal::Channel& ch, const Encoded& request) {
  const std::string head = request.head.bytes();
  const ReplyShape shape = ReplyShape::expected(head);
  return internal::in_step(ch, [&] { return ch.converse(head, request.data, shape); });
}

template <Command Code>
constexpr bool replies(ReplyKind kind) {
  return command_shape(Code).reply == kind;
}

template <Command Code, class... Args>
Status plain(internal::Channel& ch, const Args&... fields) {
  static_assert(replies<Code>(ReplyKind::plain));
  return internal::status_of(converse(ch, encode<Code>(fields...)));
}

template <Command Code, class... Args>
StatReply status_record(internal::Channel& ch, const Args&... fields) {
  static_assert(replies<Code>(ReplyKind::status));
  return internal::stat_of(converse(ch, encode<Code>(fields...)));
}

template <Command Code, class... Args>
PositionReply position(internal::Channel& ch, const Args&... fields) {
  static_assert(replies<Code>(ReplyKind::position));
  return internal::position_of(converse(ch, encode<Code>(fields...)));
}

template <Command Code, class... Args>
DataReply counted(internal::Channel& ch, const Args&... fields) {
  static_assert(replies<Code>(ReplyKind::link_content) || replies<Code>(ReplyKind::same_length));
  return internal::data_of(converse(ch, encode<Code>(fields...)));
}

// A read reply's data goes straight into the result.
template <Command Code, class... Args>
DataReply read_into(internal::Channel& ch, const Args&... fields) {
  static_assert(replies<Code>(ReplyKind::read_data));
  const std::string head = encode<Code>(fields...).head.bytes();
  const ReplyShape shape = ReplyShape::expected(head);
  DataReply out;
  static_cast<Status&>(out) =
      internal::in_step(ch, [&] { return ch.converse_counted(head, shape, out.data); });
  return out;
}

}  // namespace

void Helper::echo() {
  static_assert(replies<REQ_ECHO>(ReplyKind::echo));
  converse(impl_->channel, encode<REQ_ECHO>());
}

Status Helper::set_identity(uint32_t uid, uint32_t gid) {
  return plain<REQ_SET_IDENTITY>(impl_->channel, uid, gid);
}

Status Helper::mkdir(std::string_view path, uint16_t mode) {
  return plain<REQ_MKDIR>(impl_->channel, mode, path);
}

Status Helper::mkdir_parents(std::string_view path, uint16_t mode) {
  return plain<REQ_MKDIR_PARENTS>(impl_->channel, mode, path);
}

Status Helper::link(std::string_view existing, std::string_view new_path) {
  return plain<REQ_LINK>(impl_->channel, existing, new_path);
}

Status Helper::symlink(std::string_view content, std::string_view new_path) {
  return plain<REQ_SYMLINK>(impl_->channel, content, new_path);
}

Status Helper::copy(std::string_view source, std::string_view destination, uint16_t mode) {
  return plain<REQ_COPY>(impl_->channel, mode, source, destination);
}

StatReply Helper::stat(std::string_view path) {
  return status_record<REQ_STAT>(impl_->channel, path);
}

StatReply Helper::lstat(std::string_view path) {
  return status_record<REQ_LSTAT>(impl_->channel, path);
}

Status Helper::remove(std::string_view path) {
  return plain<REQ_REMOVE>(impl_->channel, path);
}

Status Helper::unlink(std::string_view path) {
  return plain<REQ_UNLINK>(impl_->channel, path);
}

Status Helper::rmdir(std::string_view path) {
  return plain<REQ_RMDIR>(impl_->channel, path);
}

Status Helper::rmdir_tree(std::string_view path) {
  return plain<REQ_RMDIR_TREE>(impl_->channel, path);
}

Status Helper::opendir(std::string_view path) {
  return plain<REQ_OPENDIR>(impl_->channel, path);
}

Status Helper::closedir() {
  return plain<REQ_CLOSEDIR>(impl_->channel);
}

EntryReply Helper::readdir() {
  static_assert(replies<REQ_READDIR>(ReplyKind::entry));
  return internal::entry_of(converse(impl_->channel, encode<REQ_READDIR>()));
}

Status Helper::open(std::string_view path, int32_t flags, uint16_t mode) {
  return plain<REQ_OPEN>(impl_->channel, flags, mode, path);
}

Status Helper::close() {
  return plain<REQ_CLOSE>(impl_->channel);
}

DataReply Helper::read(uint64_t size) {
  return read_into<REQ_READ>(impl_->channel, size);
}

// More than one request carries is never announced: the rest would be read as requests.
Status Helper::write(std::string_view data) {
  return plain<REQ_WRITE>(impl_->channel, data.substr(0, kTransferLimit));
}

DataReply Helper::pread(uint64_t size, int64_t offset) {
  return read_into<REQ_PREAD>(impl_->channel, size, offset);
}

Status Helper::pwrite(int64_t offset, std::string_view data) {
  return plain<REQ_PWRITE>(impl_->channel, offset, data.substr(0, kTransferLimit));
}

PositionReply Helper::seek(int64_t offset, int32_t whence) {
  return position<REQ_SEEK>(impl_->channel, offset, whence);
}

StatReply Helper::fstat() {
  return status_record<REQ_FSTAT>(impl_->channel);
}

DataReply Helper::readlink(std::string_view path) {
  return counted<REQ_READLINK>(impl_->channel, path);
}

Status Helper::truncate(int64_t length) {
  return plain<REQ_TRUNCATE>(impl_->channel, length);
}

PositionReply Helper::extend(int64_t size) {
  return position<REQ_EXTEND>(impl_->channel, size);
}

Status Helper::chmod(std::string_view path, uint16_t mode) {
  return plain<REQ_CHMOD>(impl_->channel, mode, path);
}

// The helper answers with the template as mkstemp left it: exactly as long as the one sent.
DataReply Helper::mkstemp(std::string_view name_template, uint16_t mode) {
  return counted<REQ_MKSTEMP>(impl_->channel, mode, name_template);
}

Status Helper::rename(std::string_view old_path, std::string_view new_path) {
  return plain<REQ_RENAME>(impl_->channel, old_path, new_path);
}

}  // namespace zfa
