// Client library of zel-file-access: starts the helper (or attaches to descriptors that the
// caller set up), encodes requests, decodes replies.
//
// Platform failures are data: every typed call returns the result and error number that the
// helper's platform call produced. A conversation that breaks (the helper ended, a reply did not
// come in time, a reply of the wrong shape) throws ChannelError, which carries the helper's exit
// status when it is known.
//
// A Helper is one conversation and is not thread-safe: calls on one Helper must not overlap.
// Every typed call sends one request and reads its reply before it returns; the pipelined calls
// (list_directory, read_file, write_file, stat_many) keep several requests in flight and return
// exactly what the matching sequence of one-at-a-time calls would.
//
//   zfa::Helper helper = zfa::Helper::start();
//   helper.set_identity(1000, 1000);
//   zfa::StatReply st = helper.stat("/home/user/notes.txt");
//   if (!st.ok()) std::printf("%s\n", std::strerror(st.error));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zfa/protocol.h"

namespace zfa {

// How a helper process ended. The helper itself ends with 0 (its request channel ended between
// requests) or 255 (a bad argument, an unknown command, a malformed request, a reply that could
// not be written); a signal can end it too, SIGPIPE above all.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status (0 or 255)
  int code = 0;
  bool signaled = false;  // ended by a signal; `signal` holds it
  int signal = 0;

  static ExitStatus from_wait_status(int wstatus);
  std::string describe() const;  // "exit status 255", "killed by signal 13 (Broken pipe)"
  bool operator==(const ExitStatus&) const = default;
};

// The conversation broke: the helper ended or closed a channel, a reply did not come within the
// reply timeout, or a reply had the wrong code or shape. The Helper is of no further use for
// requests, but wait() still tells how the process ended.
class ChannelError : public std::runtime_error {
 public:
  ChannelError(const std::string& what, std::optional<ExitStatus> status);
  // The helper's exit status, when the helper had ended by the time the failure was seen.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  std::optional<ExitStatus> status_;
};

// The result and error code of a reply: as a rule the platform call's return value and the error
// number it left (0 after a success).
struct Status {
  int32_t result = 0;
  int32_t error = 0;  // errno value of this platform, e.g. ENOENT
  // A success answers a non-negative result and error 0.
  bool ok() const { return result >= 0 && error == 0; }
};

// A reply with data: the bytes of a read, a link's content, the name made by mkstemp.
struct DataReply : Status {
  std::string data;
};

// A status query's reply; `st` is the helper's raw status record, meaningful only when ok().
struct StatReply : Status {
  struct stat st {};
};

// REQ_SEEK and REQ_EXTEND: the 64-bit file position of the reply's block (-1 after a failed
// seek). The result of REQ_SEEK is the position's low 32 bits; use `position`.
struct PositionReply : Status {
  int64_t position = 0;
};

// REQ_READDIR. With a listing open: result 0 and a name, or result -1 at the end (error 0) or on
// a failed read. With none open the helper answers result 0, error EBADF and no name.
struct EntryReply : Status {
  std::string name;
  bool listing_open = true;  // false when the reply had no name field
  bool end() const { return listing_open && result == -1; }
};

// list_directory(): the names of one listing, in the order the platform returned them ("." and
// ".." included where the file system reports them). The status is that of REQ_OPENDIR when the
// directory could not be opened, that of the REQ_READDIR that failed when the listing ended on a
// read error (result -1, error set; `names` then holds the entries read before it), else that of
// REQ_CLOSEDIR.
struct ListReply : Status {
  std::vector<std::string> names;
};

// write_file(): the bytes the helper wrote, and the status of the reply that ended the transfer
// (the last write, or the first one that wrote less than it was given or failed).
struct WriteReply : Status {
  uint64_t written = 0;
  bool complete(std::string_view data) const { return ok() && written == data.size(); }
};

// One request as bytes on the wire. Fields are appended in order, in the host's byte order; the
// header's payload length is computed from them unless forced, so malformed frames can be built
// for protocol testing. A field or payload that would not fit its 32-bit length is refused with
// std::length_error, with nothing appended:
//
//   Request(REQ_STAT).field("/etc").bytes()   // 08 00 00 00 07 00 00 00 04 00 00 00 2f 65 74 63
class Request {
 public:
  explicit Request(uint32_t code) : code_(code) {}
  Request& u16(uint16_t v);
  Request& u32(uint32_t v);
  Request& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Request& u64(uint64_t v);
  Request& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  Request& field(std::string_view bytes);  // a counted field
  Request& raw(std::string_view bytes);    // bytes as they stand
  Request& force_length(uint32_t length);  // header claims this payload length

  uint32_t code() const { return code_; }
  std::string bytes() const;

 private:
  void make_room(size_t more) const;  // throws std::length_error past 2^32 - 1 payload bytes
  uint32_t code_;
  std::string payload_;
  std::optional<uint32_t> forced_length_;
};

// One reply frame as it arrived: its header and the payload bytes that followed.
struct Reply {
  RequestHeader header{};
  std::string payload;

  std::string bytes() const;  // header and payload as they crossed the wire
};

// Which way a traced frame went.
enum class Direction {
  request,  // parent to helper
  reply,    // helper to parent
};

// Called with every frame that crosses the wire: each request as it is sent (send_bytes() passes
// its bytes as they stand, which need not be one whole frame) and each reply as it is read.
using TraceFn = std::function<void(Direction direction, std::string_view frame)>;

enum class Transport {
  pipes,   // one pipe for requests and one for replies
  socket,  // one socket pair; the helper uses one descriptor in both directions
};

struct Options {
  // The helper program, run as it stands (a name without a slash is not looked up in $PATH);
  // empty means default_helper_program().
  std::string program;
  // Words put before the program, for instance {"/usr/bin/valgrind", "-q"}: the first is the
  // program that is run, again without a $PATH search. Empty: the helper runs directly.
  std::vector<std::string> wrapper;
  Transport transport = Transport::pipes;
  // Descriptor numbers under which the helper sees its two channels (for a socket, the first).
  int request_fd = 3;
  int reply_fd = 4;
  // When set, these replace the two descriptor arguments (to start the helper with other
  // arguments than its channels' numbers).
  std::optional<std::vector<std::string>> args;
  // Runs in the child between fork and exec, for instance to set resource limits, groups or ids.
  // Only async-signal-safe calls belong here.
  std::function<void()> before_exec;
  // How long a reply may take to arrive; empty means no limit.
  std::optional<std::chrono::milliseconds> reply_timeout;
};

// The helper program used when Options::program is empty: the one installed beside this library
// (<libdir>/../libexec/zel-file-access, wherever the installed tree was moved) when it is there,
// else the libexec path this library was configured with. No environment variable is read: a
// privileged parent must not let its environment choose the program it runs.
std::string default_helper_program();

// A conversation with one helper. Owns the helper process (when it started it) and the parent's
// ends of the channels: destruction closes them and reaps the process.
class Helper {
 public:
  // Starts the helper. Throws std::system_error when it cannot be started.
  static Helper start(const Options& options = {});
  // Speaks over descriptors that the caller set up; they are closed on destruction. With no
  // process, wait() cannot tell an exit status.
  static Helper attach(int request_fd, int reply_fd);

  Helper(Helper&& other) noexcept;
  Helper& operator=(Helper&& other) noexcept;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper();

  // The helper's process id; -1 for an attached conversation.
  pid_t pid() const { return pid_; }
  // How long each reply (and each pipelined exchange without progress) may take; empty: no limit.
  void set_reply_timeout(std::optional<std::chrono::milliseconds> t) { reply_timeout_ = t; }
  // Every frame sent or read from now on is passed to `trace` (empty: tracing off).
  void set_trace(TraceFn trace) { trace_ = std::move(trace); }

  // Typed calls, one per command. Paths are passed as they stand (relative ones resolve against
  // the helper's working directory, inherited from this process); modes, open flags and seek
  // origins are this platform's own values.
  void echo();  // throws ChannelError unless the reply is the 8 request bytes
  // Returns to the start identity, then takes gid as effective group and uid as effective user;
  // 0 (or the start id) means the start id. Result -1 when a switch failed, with its error.
  Status set_identity(uint32_t uid, uint32_t gid);
  Status mkdir(std::string_view path, uint16_t mode);
  // Creates the missing parents too; answers with the last mkdir made (EEXIST when the whole
  // path existed already).
  Status mkdir_parents(std::string_view path, uint16_t mode);
  Status link(std::string_view existing, std::string_view new_path);
  Status symlink(std::string_view content, std::string_view new_path);
  // Copies the bytes of source into destination, created with mode or truncated. Refused with
  // EINVAL when both name the same file, with EISDIR (destination untouched) for a directory.
  Status copy(std::string_view source, std::string_view destination, uint16_t mode);
  StatReply stat(std::string_view path);
  StatReply lstat(std::string_view path);
  Status remove(std::string_view path);
  Status unlink(std::string_view path);
  Status rmdir(std::string_view path);
  // Removes a directory with everything below it; never follows a symbolic link.
  Status rmdir_tree(std::string_view path);

  // The one open listing of the helper: opendir replaces it, readdir reads its next name.
  Status opendir(std::string_view path);
  Status closedir();
  EntryReply readdir();

  // The one current file: open and mkstemp replace it (result: the helper's descriptor).
  Status open(std::string_view path, int32_t flags, uint16_t mode = 0);
  Status close();
  // Each moves at most kTransferLimit bytes (10 MiB) in one platform call; a short count is no
  // error. write and pwrite send at most the first kTransferLimit bytes of `data`, the most the
  // helper takes in one request; the result says how many were written (write_file chunks).
  DataReply read(uint64_t size);
  Status write(std::string_view data);
  DataReply pread(uint64_t size, int64_t offset);
  Status pwrite(int64_t offset, std::string_view data);
  PositionReply seek(int64_t offset, int32_t whence);
  StatReply fstat();
  DataReply readlink(std::string_view path);
  Status truncate(int64_t length);
  // Grows the current file to size with 0xFF bytes, never shortens it. Result and error both
  // carry the error number; position is the end of file reached.
  PositionReply extend(int64_t size);
  Status chmod(std::string_view path, uint16_t mode);
  // Creates a file from a template ending in XXXXXX, with this mode, as the current file.
  DataReply mkstemp(std::string_view name_template, uint16_t mode);  // data: the name made
  Status rename(std::string_view old_path, std::string_view new_path);

  // Pipelined calls. Each keeps a bounded window of requests in flight (at most kWindowRequests,
  // and at most kWindowBytes of request and reply bytes) and reads replies while it writes, so
  // neither side waits on the other; the results are those of the one-at-a-time calls.
  // While list_directory, stat_many and write_file run, a calling thread under the normal policy
  // runs as SCHED_BATCH (restored before they return), so that on a processor shared with the
  // helper the replies are taken together rather than each one preempting the helper.

  // REQ_OPENDIR, REQ_READDIR until the end, REQ_CLOSEDIR. Replaces the helper's open listing.
  ListReply list_directory(std::string_view path);
  // One status record per path, in order (lstat when follow_links is false).
  std::vector<StatReply> stat_many(const std::vector<std::string>& paths, bool follow_links = true);
  // Reads the current file from its position to its end: REQ_READ of kTransferLimit bytes until
  // one answers 0 (end of file) or fails. The status is that of the last read.
  DataReply read_file();
  // Writes data at the current file's position in REQ_WRITE chunks of kTransferLimit bytes,
  // stopping at the first chunk that is written short or fails. Empty data sends nothing.
  // Only a regular file gets more than one chunk in flight: a pipe or device may take part of a
  // chunk and then more, which would reorder the bytes.
  WriteReply write_file(std::string_view data);

  static constexpr size_t kWindowRequests = 64;
  static constexpr size_t kWindowBytes = 32 << 20;

  // Raw frames, for protocol work. send() writes bytes as they stand; read_reply() reads one
  // whole reply frame (header and the payload that its length announces).
  void send(const Request& request);
  void send_bytes(std::string_view bytes);
  Reply read_reply();
  Reply call(const Request& request);

  // Closes the request channel: the helper ends with status 0 once it has answered everything.
  void close_requests();
  // Closes both channels and waits for the helper to end. Throws std::logic_error for an
  // attached conversation without a process.
  ExitStatus wait();
  // Waits for the helper to end with its channels left open; empty when it is still running
  // after `timeout`.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // After the helper ended: every reply byte it wrote that was not read yet.
  std::string unread_bytes();

 private:
  Helper() = default;
  void release() noexcept;
  void read_exact(void* dst, size_t n, std::chrono::steady_clock::time_point deadline,
                  bool has_deadline);
  [[noreturn]] void fail(const std::string& what);
  ssize_t write_some(const char* p, size_t n);
  // Writes every byte, waiting (within the reply timeout) while the channel is full.
  void write_all(std::string_view bytes);
  // One request whose last field's bytes are sent from where they lie, without a copy.
  void send_with_data(std::string_view head, std::string_view data);
  // Reads a counted reply to `code` and appends its data to `data`, read straight into place.
  Status read_counted_append(uint32_t code, const char* name, std::string& data);
  // One request of a pipelined exchange: `head` (the header and fixed fields), then `data` sent
  // straight from the caller's memory; `reply_bound` is the most reply bytes it can bring.
  struct Outgoing {
    std::string head;
    std::string_view data;
    size_t reply_bound = 0;
  };
  void pipeline(const std::function<std::optional<Outgoing>()>& next,
                const std::function<void(Reply&)>& take, size_t window = kWindowRequests);
  bool take_buffered_reply(Reply& r, size_t bound);
  void read_available(char* chunk, size_t size);
  void trace(Direction d, std::string_view bytes) const {
    if (trace_) trace_(d, bytes);
  }

  pid_t pid_ = -1;
  int request_fd_ = -1;
  int reply_fd_ = -1;  // equal to request_fd_ over a socket
  std::optional<ExitStatus> exit_status_;
  std::optional<std::chrono::milliseconds> reply_timeout_;
  std::string inbox_;  // reply bytes read ahead of the caller
  size_t inbox_pos_ = 0;
  bool reply_pipe_blocks_ = false;  // replies come over a pipe of their own in blocking mode
  bool sigpipe_ignored_ = false;    // as found at start: writes need no SIGPIPE masking
  TraceFn trace_;
};

}  // namespace zfa
