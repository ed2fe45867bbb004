// SPDX-License-Identifier: MIT
#include "audit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "error_names.h"
#include "quote.h"

namespace zfa::cli {
namespace {

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one (a stray or
// overlong byte, a surrogate, a value beyond U+10FFFF, a sequence cut short).
size_t utf8_sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the loop in json_string() ensures
  // that.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t v = 0;
  // The range starts at c2 because c0 and c1 could only begin overlong forms of ASCII. 80 to bf
  // are continuation bytes and cannot start a sequence.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits. For e2 82 ac, v goes from 2 to 130 to 8364, which is
    // U+20AC.
    v = (v << 6) | (b(i) & 0x3f);
  }
  // The lead byte alone does not rule out every bad value: e0 80 80 is overlong, ed a0 80 is a
  // surrogate, and f4 90 80 80 lies beyond the last code point.
  if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10ffff ||
      (v >= 0xd800 && v <= 0xdfff))
    return 0;
  return n;
}

// A JSON string of the bytes, valid UTF-8 kept, every other byte as U+FFFD. False in `exact`
// when a byte had to be replaced.
std::string json_string(std::string_view s, bool& exact) {
  std::string out = "\"";
  while (!s.empty()) {
    const size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\\ufffd";
      exact = false;
      // Only one byte is dropped, so decoding picks up again at the next valid sequence instead of
      // losing the characters after a bad byte.
      s.remove_prefix(1);
      continue;
    }
    // Looking at the first byte is enough: in a longer sequence it is at least c2, so none of the
    // escapes apply and the whole sequence is copied.
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string base64(std::string_view s) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // Missing bytes of the last group count as zero and their digits become '='. "Hi" gives v =
    // 0x486900, the digits 18, 6 and 36, and so "SGk=".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < s.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// 2026-12-19T00:30:00.123456Z
std::string utc_time(std::chrono::system_clock::time_point t) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Seconds and fraction are both taken from one microsecond count, so they cannot disagree at a
  // second boundary.
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(micros % 1000000));
  return text;
}

// A mode as chmod takes it: "0755", "4755".
std::string octal(int64_t mode) {
  char text[32];
  std::snprintf(text, sizeof text, "%04llo", static_cast<unsigned long long>(mode));
  return text;
}

std::string id_or_null(const std::optional<uint32_t>& id) {
  return id ? std::to_string(*id) : "null";
}

// Why zfa may not append to the file that `st` describes, or empty when it may: a regular file of
// one name, owned by zfa's real user, that no one else may write. Whoever else could write it or
// plant it could make zfa (often run as root) add to a file that is not theirs.
std::string unfit_audit_file(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != getuid())
    return "it is owned by user " + std::to_string(st.st_uid) + ", not " + std::to_string(getuid());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write it";
  if (st.st_nlink != 1) return "it has other names (hard links)";
  return "";
}

[[noreturn]] void refuse_audit_file(const std::string& file, const std::string& why) {
  throw std::runtime_error("audit: " + quote(file) + ": " + why + "; nothing is written to it");
}

// The audit file opened for appending, never through a final link: an existing one is looked at
// before it is opened (so no device or pipe is ever opened) and again through the descriptor; a
// missing one is made exclusively, mode 0600.
int open_audit_file(const std::string& file) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0) {
      if (errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "audit: " + file);
      const int fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: look at it as an existing one
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "audit: " + file);
      if (::fchmod(fd, 0600) != 0) {  // exactly 0600, whatever the mask
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "audit: " + file);
      }
      return fd;
    }
    if (std::string why = unfit_audit_file(named); !why.empty()) refuse_audit_file(file, why);
    const int fd = ::open(file.c_str(), kFlags);
    if (fd < 0 && (errno == ENOENT || errno == ELOOP)) continue;  // swapped meanwhile: again
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "audit: " + file);
    struct stat opened {};
    std::string why;
    if (::fstat(fd, &opened) != 0)
      why = std::error_code(errno, std::generic_category()).message();
    else if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
      why = "it was replaced while it was being opened";
    else
      why = unfit_audit_file(opened);
    if (!why.empty()) {
      ::close(fd);
      refuse_audit_file(file, why);
    }
    return fd;
  }
  refuse_audit_file(file, "it was replaced again and again while it was being opened");
}

}  // namespace

std::string audit_json(const AuditRecord& r) {
  bool exact = true;
  std::string out = "{\"time\":\"" + utc_time(r.time) + "\",\"uid\":" + id_or_null(r.uid) +
                    ",\"gid\":" + id_or_null(r.gid) + ",\"command\":\"" + r.command + "\"";
  out += ",\"paths\":[";
  for (size_t i = 0; i < r.paths.size(); ++i)
    out += (i ? "," : "") + json_string(r.paths[i], exact);
  out += "]";
  if (!exact) {
    out += ",\"paths_base64\":[";
    for (size_t i = 0; i < r.paths.size(); ++i)
      out += std::string(i ? "," : "") + "\"" + base64(r.paths[i]) + "\"";
    out += "]";
  }
  out += ",\"numbers\":{";
  for (size_t i = 0; i < r.numbers.size(); ++i) {
    const AuditRecord::Number& n = r.numbers[i];
    out += std::string(i ? "," : "") + "\"" + n.name + "\":" + std::to_string(n.value);
    if (std::string_view(n.name) == "mode") out += ",\"mode_octal\":\"" + octal(n.value) + "\"";
  }
  out += "}";
  const char* name = r.error != 0 ? error_name(r.error) : nullptr;
  out += ",\"result\":" + std::to_string(r.result) + ",\"error\":" + std::to_string(r.error) +
         ",\"error_name\":" + (name ? "\"" + std::string(name) + "\"" : std::string("null")) +
         ",\"duration_ns\":" + std::to_string(r.duration.count()) + "}\n";
  return out;
}

AuditFn audit_to(const std::string& file) {
  const int fd = file == "-" ? STDERR_FILENO : open_audit_file(file);
  // Closed when the last copy of the hook goes.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p != STDERR_FILENO) ::close(*p);
    delete p;
  });
  return [owned](const AuditRecord& record) {
    const std::string line = audit_json(record);
    // One write per line: appended lines of several writers do not interleave.
    for (size_t done = 0; done < line.size();) {
      ssize_t k = ::write(*owned, line.data() + done, line.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0)
        throw std::system_error(k < 0 ? errno : EIO, std::generic_category(), "audit: write");
      done += static_cast<size_t>(k);
    }
  };
}

}  // namespace zfa::cli
