// SPDX-License-Identifier: MIT
// Wire constants of the zel-file-access protocol, shared by the helper and its clients.
//
// Every integer crosses the wire in the host's byte order; platform values (open flags, modes,
// seek origins, error numbers, the status record) cross it raw.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

namespace zfa {

// Command codes. A reply repeats the code of its request.
enum Command : uint32_t {
  REQ_ECHO = 0,
  REQ_SET_IDENTITY = 1,
  REQ_MKDIR = 2,
  REQ_MKDIR_PARENTS = 3,
  REQ_LINK = 4,
  REQ_SYMLINK = 5,
  REQ_COPY = 6,
  REQ_STAT = 7,
  REQ_LSTAT = 8,
  REQ_REMOVE = 9,
  REQ_UNLINK = 10,
  REQ_RMDIR = 11,
  REQ_OPENDIR = 12,
  REQ_CLOSEDIR = 13,
  REQ_READDIR = 14,
  REQ_OPEN = 15,
  REQ_CLOSE = 16,
  REQ_READ = 17,
  REQ_WRITE = 18,
  REQ_PREAD = 19,
  REQ_PWRITE = 20,
  REQ_SEEK = 21,
  REQ_FSTAT = 22,
  REQ_READLINK = 23,
  REQ_RMDIR_TREE = 24,
  REQ_TRUNCATE = 25,
  REQ_EXTEND = 26,
  REQ_CHMOD = 27,
  REQ_MKSTEMP = 28,
  REQ_RENAME = 29,
  REQ_LAST = REQ_RENAME,
};

// Opens every request and every reply.
struct RequestHeader {
  uint32_t length;  // payload bytes that follow the header
  uint32_t code;
};
static_assert(sizeof(RequestHeader) == 8);

inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint32_t kStatusSize = 8;            // result and error code
inline constexpr uint32_t kTransferLimit = 10485760;  // bytes moved by one request at most
inline constexpr int kStepTimeoutMs = 10000;  // every step of a request after its first byte

// The shape of every command, written down once: the request's fields in wire order and what its
// reply carries. The library's encoding and reply checks, the tool's decoder and the framing tests
// all read it; the helper's handlers and the fuzzer's checker describe the wire on their own, and
// tests compare them with it.

// What a request field carries. The kind fixes the field's wire width and how its value reads.
enum class FieldKind : uint8_t {
  path,      // counted: a path, a name, a template or a link's content, as the platform takes it
  data,      // counted: file data, read into the transfer buffer; always the last field
  mode,      // 2 bytes, unsigned: permission bits with the set-id and sticky bits
  flags,     // 4 bytes, signed: the platform's open flags
  whence,    // 4 bytes, signed: the platform's seek origin
  user_id,   // 4 bytes, unsigned
  group_id,  // 4 bytes, unsigned
  count,     // 8 bytes, unsigned: a number of bytes asked for
  offset,    // 8 bytes, signed: a file offset, a length or a size to reach
};

// Bytes of a fixed-width field; 0 for a counted one (4 count bytes, then as many as they say).
constexpr uint32_t field_width(FieldKind kind) {
  switch (kind) {
    case FieldKind::path:
    case FieldKind::data:
      return 0;
    case FieldKind::mode:
      return 2;
    case FieldKind::flags:
    case FieldKind::whence:
    case FieldKind::user_id:
    case FieldKind::group_id:
      return 4;
    case FieldKind::count:
    case FieldKind::offset:
      return 8;
  }
  return 0;
}

constexpr bool field_counted(FieldKind kind) {
  return field_width(kind) == 0;
}

// Whether a fixed-width field's value is signed (read it sign-extended from its width).
constexpr bool field_signed(FieldKind kind) {
  return kind == FieldKind::flags || kind == FieldKind::whence || kind == FieldKind::offset;
}

struct FieldShape {
  const char* name = "";  // as the tool's decoder shows it: "path", "mode", "offset"
  FieldKind kind = FieldKind::path;
};

// How the helper frames a request's payload.
enum class Framing : uint8_t {
  fields,        // field by field against the payload budget, which must end at exactly 0
  whole_length,  // the payload length must equal the fields' total before any field is read
};

// What a reply carries after its header. Every kind but `echo` starts with result and error.
enum class ReplyKind : uint8_t {
  echo,          // nothing: the request's own 8 header bytes come back
  plain,         // result and error alone
  status,        // the platform's file status record (struct stat), at full length always
  position,      // a 64-bit file position (kPositionSize bytes)
  read_data,     // a counted field of the bytes read: at most the request's count field, and at
                 // most kTransferLimit
  link_content,  // a counted field of a link's content: at most kTransferLimit
  same_length,   // a counted field exactly as long as the request's path field (mkstemp's name)
  entry,         // with a listing open a counted entry name; with none open plain
};

inline constexpr size_t kMostFields = 3;
inline constexpr uint32_t kCountSize = 4;     // the count of a counted field
inline constexpr uint32_t kPositionSize = 8;  // the block of a position reply

class CommandShape {
 public:
  constexpr CommandShape(Command code, const char* name, std::initializer_list<FieldShape> fields,
                         ReplyKind reply, Framing framing = Framing::fields)
      : code(code), name(name), reply(reply), framing(framing) {
    if (fields.size() > kMostFields) throw "a command has at most kMostFields fields";
    for (const FieldShape& f : fields)
      fields_[count_++] = f;
  }

  Command code;
  const char* name;  // "REQ_STAT"
  ReplyKind reply;
  Framing framing;

  // The request's fields, in wire order.
  constexpr std::span<const FieldShape> fields() const { return {fields_.data(), count_}; }
  // The total width of the fixed-width fields.
  constexpr uint32_t fixed_width() const {
    uint32_t n = 0;
    for (const FieldShape& f : fields())
      n += field_width(f.kind);
    return n;
  }
  // Where the first field of this kind is, or -1.
  constexpr int find(FieldKind kind) const {
    for (size_t i = 0; i < count_; ++i)
      if (fields_[i].kind == kind) return static_cast<int>(i);
    return -1;
  }

 private:
  std::array<FieldShape, kMostFields> fields_{};
  size_t count_ = 0;
};

namespace shape_fields {
inline constexpr FieldShape path{"path", FieldKind::path};
inline constexpr FieldShape mode{"mode", FieldKind::mode};
}  // namespace shape_fields

// One row per command, in code order (checked below).
inline constexpr CommandShape kCommandShapes[] = {
    {REQ_ECHO, "REQ_ECHO", {}, ReplyKind::echo, Framing::whole_length},
    {REQ_SET_IDENTITY,
     "REQ_SET_IDENTITY",
     {{"uid", FieldKind::user_id}, {"gid", FieldKind::group_id}},
     ReplyKind::plain,
     Framing::whole_length},
    {REQ_MKDIR, "REQ_MKDIR", {shape_fields::mode, shape_fields::path}, ReplyKind::plain},
    {REQ_MKDIR_PARENTS,
     "REQ_MKDIR_PARENTS",
     {shape_fields::mode, shape_fields::path},
     ReplyKind::plain},
    {REQ_LINK,
     "REQ_LINK",
     {{"existing", FieldKind::path}, {"new", FieldKind::path}},
     ReplyKind::plain},
    {REQ_SYMLINK,
     "REQ_SYMLINK",
     {{"content", FieldKind::path}, {"new", FieldKind::path}},
     ReplyKind::plain},
    {REQ_COPY,
     "REQ_COPY",
     {shape_fields::mode, {"source", FieldKind::path}, {"destination", FieldKind::path}},
     ReplyKind::plain},
    {REQ_STAT, "REQ_STAT", {shape_fields::path}, ReplyKind::status},
    {REQ_LSTAT, "REQ_LSTAT", {shape_fields::path}, ReplyKind::status},
    {REQ_REMOVE, "REQ_REMOVE", {shape_fields::path}, ReplyKind::plain},
    {REQ_UNLINK, "REQ_UNLINK", {shape_fields::path}, ReplyKind::plain},
    {REQ_RMDIR, "REQ_RMDIR", {shape_fields::path}, ReplyKind::plain},
    {REQ_OPENDIR, "REQ_OPENDIR", {shape_fields::path}, ReplyKind::plain},
    {REQ_CLOSEDIR, "REQ_CLOSEDIR", {}, ReplyKind::plain, Framing::whole_length},
    {REQ_READDIR, "REQ_READDIR", {}, ReplyKind::entry, Framing::whole_length},
    {REQ_OPEN,
     "REQ_OPEN",
     {{"flags", FieldKind::flags}, shape_fields::mode, shape_fields::path},
     ReplyKind::plain},
    {REQ_CLOSE, "REQ_CLOSE", {}, ReplyKind::plain, Framing::whole_length},
    {REQ_READ, "REQ_READ", {{"size", FieldKind::count}}, ReplyKind::read_data},
    {REQ_WRITE, "REQ_WRITE", {{"data", FieldKind::data}}, ReplyKind::plain},
    {REQ_PREAD,
     "REQ_PREAD",
     {{"size", FieldKind::count}, {"offset", FieldKind::offset}},
     ReplyKind::read_data},
    {REQ_PWRITE,
     "REQ_PWRITE",
     {{"offset", FieldKind::offset}, {"data", FieldKind::data}},
     ReplyKind::plain},
    {REQ_SEEK,
     "REQ_SEEK",
     {{"offset", FieldKind::offset}, {"whence", FieldKind::whence}},
     ReplyKind::position},
    {REQ_FSTAT, "REQ_FSTAT", {}, ReplyKind::status, Framing::whole_length},
    {REQ_READLINK, "REQ_READLINK", {shape_fields::path}, ReplyKind::link_content},
    {REQ_RMDIR_TREE, "REQ_RMDIR_TREE", {shape_fields::path}, ReplyKind::plain},
    {REQ_TRUNCATE, "REQ_TRUNCATE", {{"length", FieldKind::offset}}, ReplyKind::plain},
    {REQ_EXTEND, "REQ_EXTEND", {{"size", FieldKind::offset}}, ReplyKind::position},
    {REQ_CHMOD, "REQ_CHMOD", {shape_fields::mode, shape_fields::path}, ReplyKind::plain},
    {REQ_MKSTEMP,
     "REQ_MKSTEMP",
     {shape_fields::mode, {"template", FieldKind::path}},
     ReplyKind::same_length},
    {REQ_RENAME,
     "REQ_RENAME",
     {{"old", FieldKind::path}, {"new", FieldKind::path}},
     ReplyKind::plain},
};

namespace shape_checks {

constexpr bool rows_follow_codes() {
  for (uint32_t i = 0; i < std::size(kCommandShapes); ++i)
    if (kCommandShapes[i].code != i) return false;
  return true;
}

// A data field is the last one: its bytes go into the transfer buffer, and the library sends them
// from the caller's memory after the rest.
constexpr bool data_comes_last() {
  for (const CommandShape& s : kCommandShapes) {
    const int at = s.find(FieldKind::data);
    if (at >= 0 && static_cast<size_t>(at) + 1 != s.fields().size()) return false;
  }
  return true;
}

// A reply bounded by a request field has that field; a whole-length command has no counted field.
constexpr bool replies_find_their_bounds() {
  for (const CommandShape& s : kCommandShapes) {
    if (s.reply == ReplyKind::read_data && s.find(FieldKind::count) < 0) return false;
    if (s.reply == ReplyKind::same_length && s.find(FieldKind::path) < 0) return false;
    if (s.framing == Framing::whole_length) {
      for (const FieldShape& f : s.fields())
        if (field_counted(f.kind)) return false;
    }
  }
  return true;
}

static_assert(std::size(kCommandShapes) == REQ_LAST + 1, "every command code needs a row");
static_assert(rows_follow_codes(), "row i must hold code i");
static_assert(data_comes_last());
static_assert(replies_find_their_bounds());

}  // namespace shape_checks

// The shape of a command: a code up to REQ_LAST (find_command_shape() takes any code).
constexpr const CommandShape& command_shape(Command code) {
  return kCommandShapes[code];
}

// The shape of the command with this code, or nullptr for a code that is no command.
constexpr const CommandShape* find_command_shape(uint32_t code) {
  return code <= REQ_LAST ? &kCommandShapes[code] : nullptr;
}

// The commands' names, indexed by code.
inline constexpr auto kCommandNames = [] {
  std::array<const char*, REQ_LAST + 1> names{};
  for (const CommandShape& s : kCommandShapes)
    names[s.code] = s.name;
  return names;
}();

// A fixed-width value of `width` bytes (at most 8) in the host's byte order, zero-extended.
inline uint64_t load_fixed(const char* bytes, uint32_t width) {
  uint64_t v = 0;
  const size_t at = std::endian::native == std::endian::big ? sizeof v - width : 0;
  std::memcpy(reinterpret_cast<unsigned char*>(&v) + at, bytes, width);
  return v;
}

// One request field as read from a payload by its shape.
struct FieldValue {
  FieldShape shape;
  uint64_t number = 0;     // a fixed-width field's value, zero-extended from its width
  uint32_t count = 0;      // a counted field's count
  std::string_view bytes;  // a counted field's bytes: as many of `count` as the payload held

  // A fixed-width field's value, sign-extended from its width when its kind is signed.
  int64_t as_signed() const {
    const uint32_t bits = 8 * field_width(shape.kind);
    if (!field_signed(shape.kind) || bits == 0 || bits == 64) return static_cast<int64_t>(number);
    const uint64_t sign = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>((number ^ sign) - sign);
  }
  // Whether a counted field's bytes were all in the payload.
  bool whole() const { return bytes.size() == count; }
};

// A request's fields read from its payload (the bytes after the header), in wire order. The walk
// stops at the first field that the payload cannot hold: a fixed-width field that does not fit is
// not found; a counted field whose count fits is found with the bytes there are. So a request
// whose data was left out (the library sends a write's data from the caller's memory after the
// fields) still gives every field before the data, and the data's count. The fields' bytes are
// views into `payload`, which must outlive them.
struct RequestFields {
  std::array<FieldValue, kMostFields> values{};
  size_t found = 0;
  bool complete = false;  // every field found whole, and no payload byte left over

  std::span<const FieldValue> fields() const { return {values.data(), found}; }
  // The first field found of this kind, or nullptr.
  const FieldValue* first(FieldKind kind) const {
    for (const FieldValue& v : fields())
      if (v.shape.kind == kind) return &v;
    return nullptr;
  }
};

inline RequestFields read_fields(const CommandShape& shape, std::string_view payload) {
  RequestFields out;
  for (const FieldShape& f : shape.fields()) {
    FieldValue& v = out.values[out.found];
    v.shape = f;
    const uint32_t width = field_counted(f.kind) ? kCountSize : field_width(f.kind);
    if (payload.size() < width) return out;
    const uint64_t number = load_fixed(payload.data(), width);
    payload.remove_prefix(width);
    ++out.found;
    if (!field_counted(f.kind)) {
      v.number = number;
      continue;
    }
    v.count = static_cast<uint32_t>(number);
    v.bytes = payload.substr(0, v.count);
    payload.remove_prefix(v.bytes.size());
    if (!v.whole()) return out;
  }
  out.complete = payload.empty();
  return out;
}

// Payload bytes that the fields found took.
inline size_t bytes_taken(const RequestFields& fields) {
  size_t n = 0;
  for (const FieldValue& v : fields.fields())
    n += field_counted(v.shape.kind) ? kCountSize + v.bytes.size() : field_width(v.shape.kind);
  return n;
}

// A reply's fields read from its payload (the bytes after the header) by its command's reply
// kind, as far as the payload holds them: result and error (every kind but the echo), then what
// the kind adds. A code that is no command (shape nullptr) gives result and error alone.
struct ReplyFields {
  bool has_status = false;  // result and error were there
  int32_t result = 0;
  int32_t error = 0;
  std::string_view block;  // status: every byte after result and error, the record's or not
  bool has_position = false;
  int64_t position = 0;
  bool has_count = false;  // a counted field's count was there (an entry: a listing was open)
  uint32_t count = 0;
  std::string_view bytes;  // as many of the counted field's bytes as the payload held
  size_t taken = 0;        // payload bytes these fields took
};

inline ReplyFields read_reply_fields(const CommandShape* shape, std::string_view payload) {
  ReplyFields out;
  if (shape && shape->reply == ReplyKind::echo) return out;
  if (payload.size() < kStatusSize) return out;
  out.has_status = true;
  std::memcpy(&out.result, payload.data(), sizeof out.result);
  std::memcpy(&out.error, payload.data() + 4, sizeof out.error);
  out.taken = kStatusSize;
  std::string_view rest = payload.substr(kStatusSize);
  if (!shape) return out;
  switch (shape->reply) {
    case ReplyKind::echo:
    case ReplyKind::plain:
      return out;
    case ReplyKind::status:
      out.block = rest;
      out.taken += rest.size();
      return out;
    case ReplyKind::position:
      if (rest.size() < kPositionSize) return out;
      out.has_position = true;
      std::memcpy(&out.position, rest.data(), sizeof out.position);
      out.block = rest.substr(0, kPositionSize);
      out.taken += kPositionSize;
      return out;
    case ReplyKind::read_data:
    case ReplyKind::entry:
    case ReplyKind::link_content:
    case ReplyKind::same_length:
      if (rest.size() < kCountSize) return out;
      out.has_count = true;
      out.count = static_cast<uint32_t>(load_fixed(rest.data(), kCountSize));
      out.bytes = rest.substr(kCountSize, out.count);
      out.taken += kCountSize + out.bytes.size();
      return out;
  }
  return out;
}

}  // namespace zfa
