// SPDX-License-Identifier: MIT
#include "decode.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace zfa::cli {
namespace {

// Caps the hex of a preview, not its count: 20 bytes print as "20 bytes", then 16 pairs and "...".
constexpr size_t kPreview = 16;

struct Named {
  int value;
  const char* name;
};

// The # operator takes the argument as it is spelled, before the macro expands, so one word gives
// both the number and its name.
#define ZFA_NAMED(x) \
  { x, #x }
// A number missing here still prints, as "errno (N)", so the table need not be complete.
const Named kErrors[] = {
    ZFA_NAMED(EPERM),     ZFA_NAMED(ENOENT),    ZFA_NAMED(ESRCH),        ZFA_NAMED(EINTR),
    ZFA_NAMED(EIO),       ZFA_NAMED(ENXIO),     ZFA_NAMED(E2BIG),        ZFA_NAMED(ENOEXEC),
    ZFA_NAMED(EBADF),     ZFA_NAMED(ECHILD),    ZFA_NAMED(EAGAIN),       ZFA_NAMED(ENOMEM),
    ZFA_NAMED(EACCES),    ZFA_NAMED(EFAULT),    ZFA_NAMED(EBUSY),        ZFA_NAMED(EEXIST),
    ZFA_NAMED(EXDEV),     ZFA_NAMED(ENODEV),    ZFA_NAMED(ENOTDIR),      ZFA_NAMED(EISDIR),
    ZFA_NAMED(EINVAL),    ZFA_NAMED(ENFILE),    ZFA_NAMED(EMFILE),       ZFA_NAMED(ENOTTY),
    ZFA_NAMED(ETXTBSY),   ZFA_NAMED(EFBIG),     ZFA_NAMED(ENOSPC),       ZFA_NAMED(ESPIPE),
    ZFA_NAMED(EROFS),     ZFA_NAMED(EMLINK),    ZFA_NAMED(EPIPE),        ZFA_NAMED(EDOM),
    ZFA_NAMED(ERANGE),    ZFA_NAMED(EDEADLK),   ZFA_NAMED(ENAMETOOLONG), ZFA_NAMED(ENOLCK),
    ZFA_NAMED(ENOSYS),    ZFA_NAMED(ENOTEMPTY), ZFA_NAMED(ELOOP),        ZFA_NAMED(EOVERFLOW),
    ZFA_NAMED(EDQUOT),    ZFA_NAMED(ESTALE),    ZFA_NAMED(ENOTSUP),      ZFA_NAMED(ECONNRESET),
    ZFA_NAMED(ETIMEDOUT), ZFA_NAMED(EILSEQ),
};
// open_flags clears the bits of each match, so where two entries share bits the earlier one takes
// them.
const Named kOpenFlags[] = {
    ZFA_NAMED(O_CREAT),   ZFA_NAMED(O_EXCL),     ZFA_NAMED(O_NOCTTY),    ZFA_NAMED(O_TRUNC),
    ZFA_NAMED(O_APPEND),  ZFA_NAMED(O_NONBLOCK), ZFA_NAMED(O_DIRECTORY), ZFA_NAMED(O_NOFOLLOW),
    ZFA_NAMED(O_CLOEXEC), ZFA_NAMED(O_SYNC),
};
const Named kWhence[] = {ZFA_NAMED(SEEK_SET), ZFA_NAMED(SEEK_CUR), ZFA_NAMED(SEEK_END)};
#undef ZFA_NAMED

// The first match wins. Null means no name, and each caller has its own fallback for that.
const char* find_name(const Named* table, size_t n, int value) {
  for (size_t i = 0; i < n; ++i) {
    if (table[i].value == value) return table[i].name;
  }
  return nullptr;
}

std::string open_flags(int32_t flags) {
  // The access mode is a small number, not a set of bits: O_RDONLY is 0 and could not be tested
  // with &. On Linux 0x241 comes out as "O_WRONLY|O_CREAT|O_TRUNC (0x241)".
  const int access = flags & O_ACCMODE;
  std::string out = access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : "O_RDWR";
  int32_t rest = flags & ~O_ACCMODE;
  for (const auto& f : kOpenFlags) {
    // All bits of a flag must be set, since O_SYNC on Linux holds more than one bit. A flag that a
    // platform defines as 0 would match every value, so it is passed over.
    if ((rest & f.value) == f.value && f.value != 0) {
      out += "|";
      out += f.name;
      rest &= ~f.value;
    }
  }
  char tail[32];
  if (rest != 0) {
    // Bits that no entry claimed are kept in hex, so nothing in the value goes unseen.
    std::snprintf(tail, sizeof tail, "|0x%x", static_cast<unsigned>(rest));
    out += tail;
  }
  std::snprintf(tail, sizeof tail, " (0x%x)", static_cast<unsigned>(flags));
  return out + tail;
}

// "text" with C escapes for what is not printable, cut after 200 bytes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < 200; ++i) {
    // Where char is signed, a byte from 0x80 up would widen to a negative int and print as more
    // than two hex digits.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  // The limit counts bytes of input, not of escaped output. The dots stand outside the closing
  // quote, so they cannot be taken for text.
  out += s.size() > 200 ? "\"..." : "\"";
  return out;
}

std::string octal(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", v);
  return buf;
}

std::string bytes_preview(std::string_view data) {
  std::string out = std::to_string(data.size()) + " bytes";
  if (!data.empty()) out += " [" + hex(data, kPreview) + "]";
  return out;
}

// A frame's fields as the protocol's table reads them (the same reading as the library's audit
// record), described one by one; the first field that does not fit is described and ends it.
class Described {
 public:
  void add(const std::string& text) { out_ += " " + text; }
  void cut(const std::string& why) { out_ += " !! " + why; }
  // Notes the payload bytes that no field took.
  std::string finish(std::string_view payload, size_t taken) {
    // After a cut, callers pass an empty payload and 0, so this adds nothing: the bytes behind a
    // field that did not fit are not reported a second time.
    if (taken < payload.size())
      out_ += " !! " + std::to_string(payload.size() - taken) + " bytes beyond the fields [" +
              hex(payload.substr(taken), kPreview) + "]";
    return out_;
  }

 private:
  std::string out_;
};

std::string needs(const char* name, uint32_t width, size_t left) {
  return std::string(name) + ": needs " + std::to_string(width) + " bytes, " +
         std::to_string(left) + " left";
}

// A fixed-width field as its kind reads: a mode in octal, open flags and seek origins by name.
std::string fixed_text(const FieldValue& v) {
  switch (v.shape.kind) {
    case FieldKind::mode:
      return octal(static_cast<unsigned>(v.number));
    case FieldKind::flags:
      return open_flags(static_cast<int32_t>(v.as_signed()));
    case FieldKind::whence: {
      const char* name = find_name(kWhence, std::size(kWhence), static_cast<int>(v.as_signed()));
      // An origin that is none of the three is shown as its number.
      return name ? name : std::to_string(v.as_signed());
    }
    case FieldKind::user_id:
    case FieldKind::group_id:
    case FieldKind::count:
      return std::to_string(v.number);
    case FieldKind::offset:
      return std::to_string(v.as_signed());
    // request_text prints counted fields from their bytes and does not send them here.
    case FieldKind::path:
    case FieldKind::data:
      break;
  }
  return "";
}

// `taken` sums the width of every field accepted so far. It gives both the bytes left for a
// missing field and the start of any surplus.
std::string request_text(const CommandShape& shape, std::string_view payload) {
  const RequestFields fields = read_fields(shape, payload);
  Described d;
  size_t taken = 0;
  for (const FieldValue& v : fields.fields()) {
    const char* name = v.shape.name;
    if (!field_counted(v.shape.kind)) {
      d.add(std::string(name) + "=" + fixed_text(v));
      taken += field_width(v.shape.kind);
      continue;
    }
    // The count was there but promises more than the payload holds, so nothing after it can be
    // placed and the description ends.
    if (!v.whole()) {
      d.cut(std::string(name) + ": count " + std::to_string(v.count) + " exceeds the " +
            std::to_string(v.bytes.size()) + " bytes left");
      return d.finish({}, 0);
    }
    taken += kCountSize + v.bytes.size();
    d.add(std::string(name) + "=" +
          (v.shape.kind == FieldKind::data ? bytes_preview(v.bytes) : quoted(v.bytes)));
  }
  // Fields are found in order, so `found` is also the index of the first missing one. For a
  // counted field it is the count itself that did not fit: with 2 bytes left for a 4-byte count,
  // "needs 4 bytes, 2 left".
  if (fields.found < shape.fields().size()) {
    const FieldShape& missing = shape.fields()[fields.found];
    const uint32_t width = field_counted(missing.kind) ? kCountSize : field_width(missing.kind);
    d.cut(needs(missing.name, width, payload.size() - taken));
    return d.finish({}, 0);
  }
  return d.finish(payload, taken);
}

std::string stat_summary(std::string_view block) {
  struct stat st;
  // Copied out because the block may lie at any alignment. The caller must have checked that it is
  // exactly sizeof(struct stat) long.
  std::memcpy(&st, block.data(), sizeof st);
  return "{mode=" + octal(st.st_mode) + " size=" + std::to_string(st.st_size) +
         " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid) + "}";
}

// A reply by its command's reply kind; a code that is no command shows its status, if any.
std::string reply_text(const CommandShape* shape, std::string_view payload) {
  Described d;
  // An echo has no fields to name, so whatever it carries is shown as bytes beyond them.
  if (shape && shape->reply == ReplyKind::echo) return d.finish(payload, 0);
  const ReplyFields r = read_reply_fields(shape, payload);
  if (!r.has_status) {
    // Result and error are 4 bytes each: a payload of 3 lacks the result, "3 left", while one of 6
    // has it and lacks the error, "2 left".
    d.cut(payload.size() < 4 ? needs("result", 4, payload.size())
                             : needs("error", 4, payload.size() - 4));
    return d.finish({}, 0);
  }
  d.add("result=" + std::to_string(r.result) + " error=" + error_name(r.error));
  if (!shape) return d.finish(payload, r.taken);
  // Cannot wrap below zero, as a payload without a whole status has returned above.
  const size_t after_status = payload.size() - kStatusSize;
  const char* counted_name = "name";
  // Kinds without a count return from inside the switch. The others break out to the shared code
  // below, which reads a count and its bytes under `counted_name`.
  switch (shape->reply) {
    case ReplyKind::echo:
    case ReplyKind::plain:
      return d.finish(payload, r.taken);
    case ReplyKind::status:
      // A block of another size is not decoded: all that follows the status is shown as surplus
      // hex instead.
      if (r.block.size() != sizeof(struct stat)) return d.finish(payload, kStatusSize);
      // The raw bytes are shown either way, but their fields are read only when the call
      // succeeded.
      d.add("status=" + bytes_preview(r.block) +
            (r.result == 0 ? " " + stat_summary(r.block) : ""));
      return d.finish(payload, r.taken);
    case ReplyKind::position:
      if (!r.has_position) {
        d.cut(needs("position", kPositionSize, after_status));
        return d.finish({}, 0);
      }
      d.add("position=" + std::to_string(r.position));
      return d.finish(payload, r.taken);
    case ReplyKind::entry:
      // A status with nothing behind it is a complete answer here. A count cut partway still goes
      // on to be described as such.
      if (!r.has_count && after_status == 0) {
        d.add("(no listing open)");
        return d.finish(payload, r.taken);
      }
      break;
    case ReplyKind::read_data:
      counted_name = "data";
      break;
    case ReplyKind::link_content:
      counted_name = "content";
      break;
    case ReplyKind::same_length:
      break;
  }
  if (!r.has_count) {
    d.cut(needs(counted_name, kCountSize, after_status));
    return d.finish({}, 0);
  }
  if (r.bytes.size() < r.count) {
    d.cut(std::string(counted_name) + ": count " + std::to_string(r.count) + " exceeds the " +
          std::to_string(r.bytes.size()) + " bytes left");
    return d.finish({}, 0);
  }
  d.add(std::string(counted_name) + "=" +
        (shape->reply == ReplyKind::read_data ? bytes_preview(r.bytes) : quoted(r.bytes)));
  return d.finish(payload, r.taken);
}

}  // namespace

std::string command_name(uint32_t code) {
  const CommandShape* shape = find_command_shape(code);
  return shape ? shape->name : "unknown command";
}

std::string error_name(int error) {
  if (error == 0) return "0";
  const char* name = find_name(kErrors, std::size(kErrors), error);
  return std::string(name ? name : "errno") + " (" + std::to_string(error) + ")";
}

std::string hex(std::string_view bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Room for a space, two digits and the terminating null.
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02x", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += pair;
  }
  // Only when something was left out: 16 bytes with a limit of 16 end without dots.
  if (bytes.size() > limit) out += " ...";
  return out;
}

std::string describe(Direction direction, std::string_view bytes) {
  const char* arrow = direction == Direction::request ? "->" : "<-";
  std::string out;
  while (!bytes.empty()) {
    // Checked before the copy below, which would otherwise read past the end.
    if (bytes.size() < kHeaderSize) {
      out += std::string(arrow) + " incomplete header: " + bytes_preview(bytes) + "\n";
      break;
    }
    RequestHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    std::string line = std::string(arrow) + " " + command_name(h.code) + " (" +
                       std::to_string(h.code) + ") payload " + std::to_string(h.length) + ":";
    size_t have = bytes.size() - kHeaderSize;
    // The length comes from the wire, so it is held against the bytes present before the payload
    // is sliced. When it is too long the start of a next frame is unknown, and the loop ends.
    if (have < h.length) {
      out += line + " !! incomplete frame, " + std::to_string(have) + " payload bytes [" +
             hex(bytes.substr(kHeaderSize), kPreview) + "]\n";
      break;
    }
    const std::string_view payload = bytes.substr(kHeaderSize, h.length);
    const CommandShape* shape = find_command_shape(h.code);
    // A reply with an unknown code still has its status read, so reply_text takes a null shape. A
    // request with one has no known fields and gets only a preview.
    if (direction == Direction::reply) {
      line += reply_text(shape, payload);
    } else if (!shape) {
      if (!payload.empty()) line += " payload=" + bytes_preview(payload);
    } else {
      line += request_text(*shape, payload);
    }
    out += line + "\n";
    // The header goes too, so a frame with an empty payload still moves the loop forward.
    bytes.remove_prefix(kHeaderSize + h.length);
  }
  return out;
}

}  // namespace zfa::cli
