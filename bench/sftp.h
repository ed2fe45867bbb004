// SPDX-License-Identifier: MIT
// A minimal SFTP version 3 client for the peer comparison: it starts sftp-server on two pipes and
// speaks INIT/VERSION, the limits@openssh.com extension, OPEN/READ/WRITE/CLOSE, STAT/LSTAT and
// OPENDIR/READDIR. Requests may be queued ahead of their replies; one poll loop moves bytes both
// ways, so a deep pipeline never deadlocks on full pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"

namespace bench {

namespace sftp {
inline constexpr uint8_t INIT = 1, VERSION = 2, OPEN = 3, CLOSE = 4, READ = 5, WRITE = 6, LSTAT = 7,
                         OPENDIR = 11, READDIR = 12, STAT = 17, STATUS = 101, HANDLE = 102,
                         DATA = 103, NAME = 104, ATTRS = 105, EXTENDED = 200, EXTENDED_REPLY = 201;
inline constexpr uint32_t FXF_READ = 1, FXF_WRITE = 2, FXF_CREAT = 8, FXF_TRUNC = 0x10;
inline constexpr uint32_t FX_OK = 0, FX_EOF = 1;
}  // namespace sftp

// One reply as it lies in the client's input buffer; valid until the next call on the client.
struct SftpPacket {
  uint8_t type = 0;
  uint32_t id = 0;
  const unsigned char* body = nullptr;  // after the id
  size_t size = 0;

  uint32_t u32(size_t at) const;
  uint64_t u64(size_t at) const;
  std::string_view str(size_t at) const;  // a string field at `at`
};

class SftpClient {
 public:
  // Starts the server with the configured placement. Throws when it cannot be started.
  explicit SftpClient(const Config& c);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  pid_t pid() const { return pid_; }
  // INIT/VERSION, then (when asked and offered) the limits extension.
  void handshake(bool ask_limits);
  uint64_t max_read() const { return max_read_; }
  uint64_t max_write() const { return max_write_; }

  // Queue one request; returns its id.
  uint32_t send_path(uint8_t type, std::string_view path);  // STAT, LSTAT, OPENDIR
  uint32_t send_open(std::string_view path, uint32_t pflags);
  uint32_t send_handle(uint8_t type, std::string_view handle);  // CLOSE, READDIR
  uint32_t send_read(std::string_view handle, uint64_t offset, uint32_t length);
  uint32_t send_write(std::string_view handle, uint64_t offset, const void* data, size_t n);

  // Waits for the next reply.
  SftpPacket next();

  // Lock-step conveniences; they throw on an unexpected reply.
  std::string open(std::string_view path, uint32_t pflags);
  std::string opendir(std::string_view path);
  void close(std::string_view handle);
  uint32_t status_of(const SftpPacket& p);  // STATUS code; throws on another type

 private:
  uint32_t begin(uint8_t type);
  void finish();
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  void put_str(std::string_view s);
  void pump(bool want_input);
  void flush_some();
  bool have_packet() const;

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  uint32_t next_id_ = 1;
  uint64_t max_read_ = 32768;  // the draft's guaranteed minimum
  uint64_t max_write_ = 32768;
  std::vector<unsigned char> out_;
  size_t out_pos_ = 0;
  size_t frame_start_ = 0;
  std::vector<unsigned char> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  size_t consumed_ = 0;  // bytes of the packet last handed out
};

}  // namespace bench
