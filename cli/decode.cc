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

constexpr size_t kPreview = 16;

struct Named {
  int value;
  const char* name;
};

#define ZFA_NAMED(x) \
  { x, #x }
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
const Named kOpenFlags[] = {
    ZFA_NAMED(O_CREAT),   ZFA_NAMED(O_EXCL),     ZFA_NAMED(O_NOCTTY),    ZFA_NAMED(O_TRUNC),
    ZFA_NAMED(O_APPEND),  ZFA_NAMED(O_NONBLOCK), ZFA_NAMED(O_DIRECTORY), ZFA_NAMED(O_NOFOLLOW),
    ZFA_NAMED(O_CLOEXEC), ZFA_NAMED(O_SYNC),
};
const Named kWhence[] = {ZFA_NAMED(SEEK_SET), ZFA_NAMED(SEEK_CUR), ZFA_NAMED(SEEK_END)};
#undef ZFA_NAMED

const char* find_name(const Named* table, size_t n, int value) {
  for (size_t i = 0; i < n; ++i) {
    if (table[i].value == value) return table[i].name;
  }
  return nullptr;
}

std::string open_flags(int32_t flags) {
  const int access = flags & O_ACCMODE;
  std::string out = access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : "O_RDWR";
  int32_t rest = flags & ~O_ACCMODE;
  for (const auto& f : kOpenFlags) {
    if ((rest & f.value) == f.value && f.value != 0) {
      out += "|";
      out += f.name;
      rest &= ~f.value;
    }
  }
  char tail[32];
  if (rest != 0) {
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

// Reads fields from one frame's payload and writes their descriptions; the first field that does
// not fit is described and ends the frame.
class Fields {
 public:
  explicit Fields(std::string_view payload) : rest_(payload) {}

  template <class T>
  bool fixed(T& v, const char* name) {
    if (!ok_) return false;
    if (rest_.size() < sizeof v)
      return fail(std::string(name) + ": needs " + std::to_string(sizeof v) + " bytes, " +
                  std::to_string(rest_.size()) + " left");
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return true;
  }
  // A field of `width` bytes, zero-extended into v.
  bool fixed_width(uint64_t& v, uint32_t width, const char* name) {
    if (!ok_) return false;
    if (rest_.size() < width)
      return fail(std::string(name) + ": needs " + std::to_string(width) + " bytes, " +
                  std::to_string(rest_.size()) + " left");
    v = load_fixed(rest_.data(), width);
    rest_.remove_prefix(width);
    return true;
  }
  bool counted(std::string_view& v, const char* name) {
    uint32_t k = 0;
    if (!fixed(k, name)) return false;
    if (k > rest_.size())
      return fail(std::string(name) + ": count " + std::to_string(k) + " exceeds the " +
                  std::to_string(rest_.size()) + " bytes left");
    v = rest_.substr(0, k);
    rest_.remove_prefix(k);
    return true;
  }
  void add(const std::string& text) { out_ += " " + text; }
  // Ends the frame: notes bytes that no field took.
  std::string finish() {
    if (ok_ && !rest_.empty())
      out_ += " !! " + std::to_string(rest_.size()) + " bytes beyond the fields [" +
              hex(rest_, kPreview) + "]";
    return out_;
  }
  std::string_view rest() const { return rest_; }
  void skip_rest() { rest_ = {}; }

 private:
  bool fail(const std::string& why) {
    out_ += " !! " + why;
    ok_ = false;
    return false;
  }
  std::string_view rest_;
  std::string out_;
  bool ok_ = true;
};

void path_field(Fields& f, const char* name) {
  std::string_view v;
  if (f.counted(v, name)) f.add(std::string(name) + "=" + quoted(v));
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
      return name ? name : std::to_string(v.as_signed());
    }
    case FieldKind::user_id:
    case FieldKind::group_id:
    case FieldKind::count:
      return std::to_string(v.number);
    case FieldKind::offset:
      return std::to_string(v.as_signed());
    case FieldKind::path:
    case FieldKind::data:
      break;
  }
  return "";
}

void request_field(const FieldShape& field, Fields& f) {
  switch (field.kind) {
    case FieldKind::path:
      path_field(f, field.name);
      return;
    case FieldKind::data: {
      std::string_view data;
      if (f.counted(data, field.name)) f.add(std::string(field.name) + "=" + bytes_preview(data));
      return;
    }
    case FieldKind::mode:
    case FieldKind::flags:
    case FieldKind::whence:
    case FieldKind::user_id:
    case FieldKind::group_id:
    case FieldKind::count:
    case FieldKind::offset: {
      FieldValue v;
      v.shape = field;
      if (f.fixed_width(v.number, field_width(field.kind), field.name))
        f.add(std::string(field.name) + "=" + fixed_text(v));
      return;
    }
  }
}

std::string stat_summary(std::string_view block) {
  struct stat st;
  std::memcpy(&st, block.data(), sizeof st);
  return "{mode=" + octal(st.st_mode) + " size=" + std::to_string(st.st_size) +
         " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid) + "}";
}

template <class T>
void number_field(Fields& f, const char* name) {
  T v{};
  if (f.fixed(v, name)) f.add(std::string(name) + "=" + std::to_string(v));
}

// A reply by its command's reply kind; a code that is no command shows its status, if any.
void reply_fields(const CommandShape* shape, Fields& f) {
  if (shape && shape->reply == ReplyKind::echo) return;
  int32_t result = 0, error = 0;
  if (!f.fixed(result, "result") || !f.fixed(error, "error")) return;
  f.add("result=" + std::to_string(result) + " error=" + error_name(error));
  if (!shape) return;
  switch (shape->reply) {
    case ReplyKind::echo:
    case ReplyKind::plain:
      return;
    case ReplyKind::status: {
      std::string_view block = f.rest();
      if (block.size() != sizeof(struct stat)) return;  // described as left over
      f.add("status=" + bytes_preview(block) + (result == 0 ? " " + stat_summary(block) : ""));
      f.skip_rest();
      return;
    }
    case ReplyKind::position:
      number_field<int64_t>(f, "position");
      return;
    case ReplyKind::read_data: {
      std::string_view data;
      if (f.counted(data, "data")) f.add("data=" + bytes_preview(data));
      return;
    }
    case ReplyKind::entry:
      if (f.rest().empty()) {
        f.add("(no listing open)");
        return;
      }
      path_field(f, "name");
      return;
    case ReplyKind::link_content:
      path_field(f, "content");
      return;
    case ReplyKind::same_length:
      path_field(f, "name");
      return;
  }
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
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02x", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += pair;
  }
  if (bytes.size() > limit) out += " ...";
  return out;
}

std::string describe(Direction direction, std::string_view bytes) {
  const char* arrow = direction == Direction::request ? "->" : "<-";
  std::string out;
  while (!bytes.empty()) {
    if (bytes.size() < kHeaderSize) {
      out += std::string(arrow) + " incomplete header: " + bytes_preview(bytes) + "\n";
      break;
    }
    RequestHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    std::string line = std::string(arrow) + " " + command_name(h.code) + " (" +
                       std::to_string(h.code) + ") payload " + std::to_string(h.length) + ":";
    size_t have = bytes.size() - kHeaderSize;
    if (have < h.length) {
      out += line + " !! incomplete frame, " + std::to_string(have) + " payload bytes [" +
             hex(bytes.substr(kHeaderSize), kPreview) + "]\n";
      break;
    }
    Fields f(bytes.substr(kHeaderSize, h.length));
    const CommandShape* shape = find_command_shape(h.code);
    if (direction == Direction::reply) {
      reply_fields(shape, f);
    } else if (!shape) {
      if (!f.rest().empty()) f.add("payload=" + bytes_preview(f.rest()));
      f.skip_rest();
    } else {
      for (const FieldShape& field : shape->fields())
        request_field(field, f);
    }
    out += line + f.finish() + "\n";
    bytes.remove_prefix(kHeaderSize + h.length);
  }
  return out;
}

}  // namespace zfa::cli
