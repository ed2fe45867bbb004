// SPDX-License-Identifier: MIT
#include "sftp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

// Runs an sftp-server child over two pipes, one for each direction, and exchanges length-prefixed
// packets with it. A request is built in out_ between begin() and finish(), which then writes as
// much as the pipe takes. next() drives pump() until in_ holds a whole reply, and pump() also
// sends requests still left in out_. Replies are views into in_, not copies. handshake() has to
// come first, since the protocol opens with INIT, and failures surface as exceptions.
[[noreturn]] void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The casts come before the shifts because a byte promotes to int, where a first byte of 0x80 or
// more shifted by 24 would not fit. Bytes 00 00 01 02 give 258.
uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr size_t kInputCapacity = size_t{4} << 20;

}  // namespace

uint32_t SftpPacket::u32(size_t at) const {
  if (at + 4 > size) throw std::runtime_error("short SFTP packet");
  return be32(body + at);
}

// The high word comes first. The second u32() checks the far end, so a field with fewer than 8
// bytes left throws.
uint64_t SftpPacket::u64(size_t at) const {
  return uint64_t{u32(at)} << 32 | u32(at + 4);
}

std::string_view SftpPacket::str(size_t at) const {
  uint32_t n = u32(at);
  if (at + 4 + n > size) throw std::runtime_error("short SFTP string");
  return {reinterpret_cast<const char*>(body + at + 4), n};
}

SftpClient::SftpClient(const Config& c) {
  int req[2], rep[2];
  if (pipe2(req, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0) fail_errno("pipe");
  // The pinning closure and a writable copy of the path are made before fork(), so the child has
  // only system calls left to do before execv().
  auto pin = server_pinning(c);
  std::string program = c.sftp_server;
  pid_ = fork();
  if (pid_ < 0) fail_errno("fork");
  if (pid_ == 0) {
    // The copies made by dup2() do not inherit O_CLOEXEC, so 0 and 1 stay open in the server while
    // the original pipe ends close at execv().
    dup2(req[0], 0);
    dup2(rep[1], 1);
    pin();
    char* argv[] = {program.data(), nullptr};
    execv(argv[0], argv);
    // _exit() skips the exit handlers and stdio buffers inherited from the parent, which exit()
    // would run and flush a second time.
    _exit(127);
  }
  ::close(req[0]);
  ::close(rep[1]);
  // With the child's ends closed here, the server's exit shows up as end of file on from_server_.
  to_server_ = req[1];
  from_server_ = rep[0];
  // Requests are written without waiting (a deep pipeline must never block on a full pipe while
  // replies pile up); replies are read blocking, with a poll only while requests are pending.
  fcntl(to_server_, F_SETFL, O_NONBLOCK);
  in_.resize(kInputCapacity);
}

// The pipes are closed before the wait: end of file on its input is what makes the server exit,
// and waitpid() would otherwise block.
SftpClient::~SftpClient() {
  ::close(to_server_);
  ::close(from_server_);
  if (pid_ > 0) {
    int ws;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
}

void SftpClient::handshake(bool ask_limits) {
  begin(sftp::INIT);
  // INIT carries the version where other requests carry an id: take the id's place back.
  out_.resize(out_.size() - 4);
  // The frame now holds the type byte and the version, so finish() records a length of 5. begin()
  // has still used up an id, and the next request gets 2 on a new client.
  put_u32(3);
  finish();
  SftpPacket v = next();
  if (v.type != sftp::VERSION) throw std::runtime_error("sftp-server sent no VERSION");
  // v.id holds the version; the extension pairs follow.
  bool limits = false;
  // Each pair is two strings, and `at` moves past a 4-byte length and the text for each. A reply
  // without extensions has size 0 and skips the loop.
  for (size_t at = 0; at < v.size;) {
    std::string_view name = v.str(at);
    at += 4 + name.size();
    std::string_view data = v.str(at);
    at += 4 + data.size();
    if (name == "limits@openssh.com") limits = true;
  }
  if (!limits || !ask_limits) return;
  begin(sftp::EXTENDED);
  put_str("limits@openssh.com");
  finish();
  SftpPacket l = next();
  if (l.type != sftp::EXTENDED_REPLY) throw std::runtime_error("no limits reply");
  // max packet length, max read length, max write length, max open handles
  if (l.u64(8) != 0) max_read_ = l.u64(8);
  // The fields are 8 bytes each, so the write limit starts at 16. A zero means that the server
  // states no limit, and the default is kept.
  if (l.u64(16) != 0) max_write_ = l.u64(16);
}

// Frames may be appended behind unsent ones, so the start is remembered rather than taken as 0.
// Nothing may flush before finish(): a flush that empties out_ would make frame_start_ stale.
uint32_t SftpClient::begin(uint8_t type) {
  frame_start_ = out_.size();
  put_u32(0);  // length, set by finish()
  out_.push_back(type);
  uint32_t id = next_id_++;
  put_u32(id);
  return id;
}

void SftpClient::finish() {
  // The length leaves out its own 4 bytes. Opening "/a" gives 1 type, 4 id, 6 path, 4 flags and 4
  // attribute bytes, so n is 19 in a frame of 23.
  uint32_t n = static_cast<uint32_t>(out_.size() - frame_start_ - 4);
  unsigned char* p = out_.data() + frame_start_;
  p[0] = static_cast<unsigned char>(n >> 24);
  p[1] = static_cast<unsigned char>(n >> 16);
  p[2] = static_cast<unsigned char>(n >> 8);
  p[3] = static_cast<unsigned char>(n);
  flush_some();
}

void SftpClient::put_u32(uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  out_.insert(out_.end(), b, b + 4);
}

void SftpClient::put_u64(uint64_t v) {
  put_u32(static_cast<uint32_t>(v >> 32));
  put_u32(static_cast<uint32_t>(v));
}

void SftpClient::put_str(std::string_view s) {
  put_u32(static_cast<uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
}

uint32_t SftpClient::send_path(uint8_t type, std::string_view path) {
  uint32_t id = begin(type);
  put_str(path);
  finish();
  return id;
}

uint32_t SftpClient::send_open(std::string_view path, uint32_t pflags) {
  uint32_t id = begin(sftp::OPEN);
  put_str(path);
  put_u32(pflags);
  put_u32(0);  // no attributes
  finish();
  return id;
}

uint32_t SftpClient::send_handle(uint8_t type, std::string_view handle) {
  uint32_t id = begin(type);
  put_str(handle);
  finish();
  return id;
}

uint32_t SftpClient::send_read(std::string_view handle, uint64_t offset, uint32_t length) {
  uint32_t id = begin(sftp::READ);
  put_str(handle);
  put_u64(offset);
  put_u32(length);
  finish();
  return id;
}

// The data is copied into out_, so the caller may reuse its buffer on return even if the pipe has
// not taken it yet.
uint32_t SftpClient::send_write(std::string_view handle, uint64_t offset, const void* data,
                                size_t n) {
  uint32_t id = begin(sftp::WRITE);
  put_str(handle);
  put_u64(offset);
  put_str(std::string_view(static_cast<const char*>(data), n));
  finish();
  return id;
}

// Writes what the pipe takes now, without waiting.
void SftpClient::flush_some() {
  while (out_pos_ < out_.size()) {
    ssize_t k = ::write(to_server_, out_.data() + out_pos_, out_.size() - out_pos_);
    if (k < 0) {
      // A full pipe is no error: out_pos_ marks the first unsent byte, and a later finish() or
      // pump() carries on from there.
      if (errno == EAGAIN) return;
      if (errno == EINTR) continue;
      fail_errno("write to sftp-server");
    }
    out_pos_ += static_cast<size_t>(k);
  }
  out_.clear();
  out_pos_ = 0;
}

bool SftpClient::have_packet() const {
  size_t have = in_end_ - in_begin_;
  return have >= 4 && have >= 4 + size_t{be32(in_.data() + in_begin_)};
}

// One poll over both pipes: sends queued requests and takes in replies.
void SftpClient::pump(bool want_input) {
  // While output is pending, both pipes are watched, since the server may stop reading until its
  // replies are drained. With nothing pending, the blocking read below does the waiting.
  if (out_pos_ < out_.size()) {
    pollfd p[2] = {{from_server_, static_cast<short>(want_input ? POLLIN : 0), 0},
                   {to_server_, POLLOUT, 0}};
    if (poll(p, 2, 30000) <= 0) {
      if (errno == EINTR) return;
      throw std::runtime_error("sftp-server does not answer");
    }
    if (p[1].revents != 0) flush_some();
    if (p[0].revents == 0) return;
  }
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_end_ == in_.size() || in_begin_ > in_.size() / 2) {
    // Moving the unread bytes to the front makes room without growing the buffer. It also
    // invalidates the body of earlier packets.
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  size_t need = 4;
  if (in_end_ - in_begin_ >= 4) need = 4 + be32(in_.data() + in_begin_);
  // A packet larger than the buffer makes it grow. There must be room for at least one byte,
  // because a read of length 0 returns 0 and would look like a closed pipe.
  if (in_begin_ + need > in_.size()) in_.resize(in_begin_ + need);
  ssize_t k = ::read(from_server_, in_.data() + in_end_, in_.size() - in_end_);
  if (k == 0) throw std::runtime_error("sftp-server closed its output");
  if (k < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    fail_errno("read from sftp-server");
  }
  in_end_ += static_cast<size_t>(k);
}

SftpPacket SftpClient::next() {
  // The previous packet is released only now, so its body can be read in place while further
  // requests are queued.
  in_begin_ += consumed_;
  consumed_ = 0;
  while (!have_packet())
    pump(true);
  const unsigned char* p = in_.data() + in_begin_;
  size_t length = be32(p);
  // The type and id take 5 bytes; a smaller length would make the size below wrap around. A length
  // of 9 leaves a body of 4.
  if (length < 5) throw std::runtime_error("short SFTP packet");
  SftpPacket out;
  out.type = p[4];
  out.id = be32(p + 5);
  out.body = p + 9;
  out.size = length - 5;
  consumed_ = 4 + length;
  return out;
}

uint32_t SftpClient::status_of(const SftpPacket& p) {
  if (p.type != sftp::STATUS) throw std::runtime_error("expected an SFTP STATUS reply");
  return p.u32(0);
}

// Takes the next reply as its own without comparing ids, so no other reply may be outstanding. The
// handle is copied out because in_ gets reused.
std::string SftpClient::open(std::string_view path, uint32_t pflags) {
  send_open(path, pflags);
  SftpPacket p = next();
  if (p.type != sftp::HANDLE)
    throw std::runtime_error("sftp-server cannot open " + std::string(path));
  return std::string(p.str(0));
}

std::string SftpClient::opendir(std::string_view path) {
  send_path(sftp::OPENDIR, path);
  SftpPacket p = next();
  if (p.type != sftp::HANDLE)
    throw std::runtime_error("sftp-server cannot list " + std::string(path));
  return std::string(p.str(0));
}

void SftpClient::close(std::string_view handle) {
  send_handle(sftp::CLOSE, handle);
  if (status_of(next()) != sftp::FX_OK) throw std::runtime_error("sftp-server CLOSE failed");
}

}  // namespace bench
