// SPDX-License-Identifier: MIT
// Client library of zel-file-access: starts the helper (or attaches to descriptors that the
// caller set up), encodes requests, checks and decodes replies.
//
// In short (docs/library.md says it in full): a platform failure is data, the result and error
// of a reply; a conversation that breaks throws ChannelError and finishes the Helper, every later
// call throwing too. A call blocks until its reply has come, with no time limit unless one is
// set; a pause of more than 10 s inside a pipelined call ends the conversation. The library
// installs no signal handler, keeps SIGPIPE off its writes, waits for and signals its own helper
// only, and never changes the calling thread's scheduling, signal mask or working directory
// unless asked to. A Helper is used by one thread at a time: an overlapping call is refused.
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
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "zfa/protocol.h"

#if defined(__GNUC__)
#define ZFA_API __attribute__((visibility("default")))
#define ZFA_LOCAL __attribute__((visibility("hidden")))
#else
#define ZFA_API
#define ZFA_LOCAL
#endif

namespace zfa {

// How a helper process ended. The helper itself ends with 0 (its request channel ended between
// requests) or 255 (a bad argument, an unknown command, a malformed request, a reply that could
// not be written); a signal can end it too, SIGPIPE above all, or SIGKILL from this library after
// a failed conversation.
struct ZFA_API ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status (0 or 255)
  int code = 0;
  bool signaled = false;  // ended by a signal; `signal` holds it
  int signal = 0;
  // Neither is known: the helper ended and was reaped unseen, by the system (the parent ignores
  // SIGCHLD) or, with reaped_by_other_wait, by another wait of the parent's (a waitpid(-1) or a
  // SIGCHLD handler that collects every child).
  bool reaped_unseen = false;
  bool reaped_by_other_wait = false;

  static ExitStatus from_wait_status(int wstatus);
  // "exit status 255", "killed by signal 13 (Broken pipe)"
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// The conversation broke (docs/library.md, Failures). The Helper is finished, but wait() and
// wait_for() still tell how the process ended and unread_bytes() what it wrote last.
class ZFA_API ChannelError : public std::runtime_error {
 public:
  ChannelError(const std::string& what, std::optional<ExitStatus> status);
  // The helper's exit status, when it had ended by itself or was killed by someone else by the
  // time the failure was seen ("killed by signal 9": the out-of-memory killer, say). Empty when
  // this library's own SIGKILL ended it, which says nothing of the helper. A helper that closed
  // its channels is given up to a second to end before that kill, so that its own end is
  // reported.
  const std::optional<ExitStatus>& exit_status() const noexcept;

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
  // The error number as the standard library carries it (generic category, so it compares equal
  // to std::errc values; false when the error is 0): std::system_error(s.code(), "what").
  std::error_code code() const { return std::error_code(error, std::generic_category()); }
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

// replace_file(): which step failed (none after a success), with the platform's answer in the
// status, and the fresh name that the new content was written under.
struct ReplaceReply : Status {
  enum class Step {
    none,
    name,    // the path names no file (empty, or ending in "/", "." or ".."); nothing was sent
    create,  // making the fresh file with its mode (and, durable, opening it for O_DSYNC)
    write,   // writing the data through the fresh file's descriptor
    close,   // closing it (where a file system reports a write it could not finish)
    rename,  // renaming the fresh name over the target
  };
  Step failed_step = Step::none;
  std::string fresh_name;   // empty when none was made
  bool fresh_left = false;  // after a failure: the fresh name could not be (or was not) removed
};

// The step's name as it is spelt above ("none", "name", "create", "write", "close", "rename").
constexpr const char* to_string(ReplaceReply::Step step) {
  switch (step) {
    case ReplaceReply::Step::none:
      return "none";
    case ReplaceReply::Step::name:
      return "name";
    case ReplaceReply::Step::create:
      return "create";
    case ReplaceReply::Step::write:
      return "write";
    case ReplaceReply::Step::close:
      return "close";
    case ReplaceReply::Step::rename:
      return "rename";
  }
  return "unknown";
}
inline std::ostream& operator<<(std::ostream& out, ReplaceReply::Step step) {
  return out << to_string(step);
}

// One visit of Helper::walk(): an entry of the tree, or a directory again after its contents.
struct WalkEntry {
  enum class Visit {
    before,      // every entry, the root first, before anything below it
    after,       // a directory again, after everything below it (WalkOptions::after_directories)
    unreadable,  // a directory that could not be entered (after its `before`): `failure` says why
  };
  Visit visit = Visit::before;
  std::string path;  // the root as given; below it the parent's path, "/" and the entry's name
  size_t depth = 0;  // 0 for the root
  // The entry's status record, queried through the directory that lists it: lstat, or stat where
  // links are followed. Not ok when the query failed (the entry went away meanwhile).
  StatReply status;
  // unreadable: the call that failed (opening or listing the directory), or result -1 with error
  // 0 and one of the flags below.
  Status failure;
  bool changed = false;  // the name led to another directory than the one listed meanwhile
  bool loop = false;     // following links led back to a directory that is being walked
  // False for an entry visited without a status query (WalkOptions::names_only): not a
  // directory, nothing else known of it; `status` is then a success with every field 0.
  bool queried = true;
  bool is_directory() const { return status.ok() && S_ISDIR(status.st.st_mode); }
};

// What the visitor wants after a visit. `skip` after a directory's `before` visit: not into it;
// elsewhere as go_on. `stop`: the walk ends at once.
enum class WalkAction { go_on, skip, stop };

struct WalkOptions {
  enum class Follow {
    never,   // symbolic links are entries; none is followed (find -P)
    root,    // the root is followed when it is a link, nothing below it (find -H)
    always,  // every link is followed, and reported as what it leads to (find -L); a link that
             // leads nowhere is reported as the link
  };
  Follow follow = Follow::never;
  bool after_directories = false;  // visit every directory again after its contents
  // How many helpers enter directories ahead of their visits. 1 (the default; 0 is taken as
  // 1): none; the walk's own helper enters each directory once its visit has come, and the
  // library starts no thread. More: that many threads, each with a helper of its own started as
  // the walk's helper is (with the same Options, switched to the same identity), enter
  // directories before their visits come, in the order of the visits, at most 128 directories
  // ahead of them (their entries held in memory meanwhile, never the whole tree); each directory
  // is entered as the walk's own helper would enter it. The walk's own helper still queries the
  // root, enters it, and enters what may not be entered ahead (see may_enter_ahead; a path of
  // PATH_MAX bytes or more). The visits are those of one helper: the same entries in the same
  // order, with the same failures, loops and changed directories; the visitor is called on the
  // calling thread only, which waits for a directory that a thread is still entering. What
  // differs is when a directory is read: possibly well before its visit, so a visitor that
  // changes the tree below a directory not yet entered (a mode, an entry made or removed) must
  // not ask for more than one helper; one that only reads (find, du, ls -R) gains the
  // processors that the helpers and threads run on (docs/performance.md has the figures, and
  // the cost on a single processor). The threads block every signal. A helper or thread that
  // cannot be started is done without (the walk then waits for the others; with none, its own
  // helper enters everything). They are started with the first directory that may be entered
  // ahead, and they all end before walk() returns or throws, their helpers with them (one that
  // is reading a directory no longer wanted is killed). Options::audit is then called from those
  // threads too, one request at a time across the walk's helpers.
  unsigned helpers = 1;
  // With more than one helper: whether a directory may be entered before its visit, asked for
  // each directory below the root once the directory that lists it has been entered, with the
  // path, depth and status its visit will give. A directory that the visitor might skip must be
  // refused here (a depth limit, another file system, a name pruned): the walk reads nothing
  // ahead that the visitor would not have entered. Empty: every one may. Called on the calling
  // thread, during walk() and after the root's visit, possibly long before the visit of the
  // directory's parent; what it throws ends the walk as the visitor's throw does. A directory
  // refused is entered by the walk's own helper if its visit asks for it.
  std::function<bool(const WalkEntry& entry)> may_enter_ahead;
  // The visitor needs of the entries below the root only their names and which of them are
  // directories (find -name, ls -R): once a directory's link count says that every
  // subdirectory in it has been seen, its other entries are visited without a status query
  // (WalkEntry::queried false), as find's leaf optimisation does; a directory that holds no
  // subdirectory costs no status query at all. Off where links are followed (Follow::always),
  // for a directory whose link count is below 2, and, on Linux, on a file system known to
  // count no subdirectories in its link counts (btrfs, FUSE, SMB, 9P, AFS, ISO 9660, UDF),
  // told by statfs of the folder held, through /proc/PID/fd/N, where this process may look
  // there. As find's, it trusts the link counts of every other file system.
  bool names_only = false;
};

using WalkVisitor = std::function<WalkAction(const WalkEntry& entry)>;

// One request as bytes on the wire. Fields are appended in order, in the host's byte order; the
// header's payload length is computed from them unless forced, so malformed frames can be built
// for protocol testing. A field or payload that would not fit its 32-bit length is refused with
// std::length_error, with nothing appended:
//
//   Request(REQ_STAT).field("/etc").bytes()   // 08 00 00 00 07 00 00 00 04 00 00 00 2f 65 74 63
//
// Building a request never blocks and touches no helper; it is a value, safe on any thread.
class ZFA_API Request {
 public:
  explicit Request(uint32_t code);
  Request(const Request& other);
  Request& operator=(const Request& other);
  Request(Request&& other) noexcept;
  Request& operator=(Request&& other) noexcept;
  ~Request();

  Request& u16(uint16_t v);
  Request& u32(uint32_t v);
  Request& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Request& u64(uint64_t v);
  Request& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  Request& field(std::string_view bytes);  // a counted field
  Request& raw(std::string_view bytes);    // bytes as they stand
  Request& force_length(uint32_t length);  // header claims this payload length

  uint32_t code() const;
  std::string bytes() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// One reply frame as it arrived: its header and the payload bytes that followed.
struct ZFA_API Reply {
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
// its bytes as they stand, which need not be one whole frame) and each reply as it is read. It
// runs on the calling thread, inside the call, and must not use the Helper it traces; an
// exception from it ends the conversation. Inside a pipelined call it runs while replies are in
// flight: see Pauses in docs/library.md for how long it may take.
using TraceFn = std::function<void(Direction direction, std::string_view frame)>;

// One request as the audit sees it, once its reply is in: who asked for what and what came of it.
// File data and the contents of symbolic links (made or read) are never in it.
struct AuditRecord {
  std::chrono::system_clock::time_point time;  // when the request was sent
  // The effective user and group in force when the request ran: the ids of the identity switch
  // before it, when that succeeded, or the start ids (the helper's real ids: this process's, or
  // with a before_exec as /proc shows them once it has started). Empty when not known: after a
  // switch that failed, which may have left either id, and for the start ids of an attached
  // helper or where /proc is missing.
  std::optional<uint32_t> uid, gid;
  uint32_t code = 0;
  const char* command = "";  // "REQ_STAT"; "unknown command" for a code that is none
  // The request's paths (and names, templates), as bytes, in wire order; after REQ_MKSTEMP also
  // the name that it made.
  std::vector<std::string> paths;
  // The request's numbers by their field names ("mode", "flags", "offset", "size", "length",
  // "whence", "uid", "gid"), the size of a write's data as "data", and from the reply the
  // "position" of a seek or growth and the bytes "read".
  struct Number {
    const char* name;
    int64_t value;
  };
  std::vector<Number> numbers;
  int32_t result = 0;
  int32_t error = 0;
  // From the request's sending to its reply's arrival (behind the requests ahead of it, in a
  // pipelined call).
  std::chrono::nanoseconds duration{};
};

// Called with each request's record once its reply is in, on the calling thread, inside the
// call (for a walk with several helpers, also on the walk's threads, one request at a time: see
// WalkOptions::helpers); it must not use the Helper it audits (such a call is refused, see
// Threads), and an exception from it ends the conversation.
using AuditFn = std::function<void(const AuditRecord& record)>;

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
  // Only async-signal-safe calls belong here, and it must not throw. On Linux the child is made
  // by clone (with the process descriptor, see docs/library.md) as a copy of the calling
  // thread, not by fork: no atfork handlers run and the C library is not told of the new
  // process, so in a parent with other threads make the system calls themselves where the C
  // library would reach out to the other threads or take its locks (glibc's setuid, setgid,
  // setgroups and their kin signal every thread: use syscall(SYS_setresuid, ...) and the like),
  // and allocate no memory. Without before_exec the helper is started with posix_spawn. The helper
  // inherits its channels and descriptors 0 to 2 and no other of this process's descriptors,
  // close-on-exec or not; a descriptor that before_exec places itself (with dup2) is passed on.
  std::function<void()> before_exec;
  // The helper's file-creation mask, set in the child before exec (and before before_exec); the
  // helper is then started by fork and exec, as with before_exec. Empty: it inherits this
  // process's mask. A parent that passes every creating request its final mode sets 0 here.
  std::optional<mode_t> umask;
  // How long each reply may take, from its request to its last byte; empty means no limit (the
  // default, as the helper's own work has none). See set_reply_timeout().
  std::optional<std::chrono::milliseconds> reply_timeout;
  // How long the destructor waits for the helper to end by itself once its channels are closed
  // before it kills it. See ~Helper().
  std::chrono::milliseconds close_grace = std::chrono::seconds(10);
  // Off by default: a library leaves its caller's scheduling alone. When on, a calling thread
  // under the normal policy runs as SCHED_BATCH while a pipelined call is in flight (restored
  // before it returns): on a processor shared with the helper the replies are then taken
  // together instead of each one preempting the helper. docs/performance.md gives its effect.
  bool batch_scheduling = false;
  // Off by default. When on, the pipelined calls keep no more reply bytes in flight than the
  // reply channel holds (its pipe's capacity, or the socket's send buffer), so that the helper
  // never waits on a reply while the parent pauses between their steps; see Pauses in
  // docs/library.md. It costs read_file some of its speed: docs/performance.md gives the figures.
  bool tolerate_pauses = false;
  // Every request of this Helper (and of a walk's helper started from it) is passed to `audit`
  // once its reply is in. Requests whose reply never comes (the conversation broke) are not.
  AuditFn audit;
  // Off by default (the helper's process is then as it always was). When on (Linux), the helper
  // starts with no new privileges, capability sets cut to what its commands use, a system-call
  // allow-list (a call outside it fails with EPERM) and, where the kernel has Landlock, leave to
  // execute its own program only; the helper is then started by fork and exec. A walk's helpers
  // are confined alike. The manual (docs/confinement.md) lists what stays and why. A piece that
  // is missing fails the start (std::system_error naming it), unless confine_best_effort: then
  // Helper::confinement() says what was applied. Elsewhere than on Linux nothing can be applied.
  bool confine = false;
  bool confine_best_effort = false;
};

// What Options::confine put in force for a helper; all false without it. capabilities_cut stays
// false for a helper started without privilege (it has none to cut), exec_rule without Landlock.
struct Confinement {
  bool no_new_privileges = false;
  bool capabilities_cut = false;
  bool system_call_filter = false;
  bool exec_rule = false;
};

// The helper program used when Options::program is empty: the one installed beside this library
// (<libdir>/../libexec/zel-file-access, wherever the installed tree was moved) when it is there,
// else the libexec path this library was configured with. No environment variable is read: a
// privileged parent must not let its environment choose the program it runs. Does not block.
ZFA_API std::string default_helper_program();

// The ids of an identity as REQ_SET_IDENTITY carries them.
struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Resolves "USER[:GROUP]" through this process's user and group databases (with the reentrant
// getpwnam_r, getpwuid_r and getgrnam_r, so it is safe from any thread): names, or decimal ids
// from 0 to 4294967294. Without a group, the user's login group; a uid that no account has has
// none, and is refused. The helper reads id 0 as its start id (this process's own, unless
// before_exec changed it), so user or group 0 is refused unless this process's real id is 0.
// Throws std::invalid_argument saying why it refuses, std::system_error when a database cannot
// be read. Blocks as long as the look-ups do (they may read files or ask a name service).
ZFA_API Identity resolve_identity(std::string_view user_and_group);

namespace detail {

static_assert(std::is_same_v<std::filesystem::path::value_type, char>,
              "paths cross the wire as the bytes of their native form");

template <class T>
inline constexpr bool is_fs_path = std::is_same_v<std::remove_cvref_t<T>, std::filesystem::path>;

// What a path parameter takes: a std::filesystem::path, or anything a std::string_view is made
// from (a string literal, std::string, std::string_view).
template <class T>
concept FsPath = is_fs_path<T>;

template <class T>
concept FsPathList = std::is_same_v<T, std::vector<std::filesystem::path>>;

template <class T>
concept PathArgument = is_fs_path<T> || std::is_convertible_v<const T&, std::string_view>;

// The path parameters of a call of which at least one is a std::filesystem::path: the other calls
// go to the std::string_view forms as they always did, so that none of them becomes ambiguous.
template <class... T>
concept WithFsPath = (PathArgument<T> && ...) && (is_fs_path<T> || ...);

template <class T>
std::string_view path_view(const T& path) {
  if constexpr (is_fs_path<T>) {
    return path.native();
  } else {
    return std::string_view(path);
  }
}

}  // namespace detail

// A conversation with one helper. Owns the helper process (when it started it) and the parent's
// ends of the channels.
class ZFA_API Helper {
 public:
  // Starts the helper and returns without waiting for it to answer (the first call does). Throws
  // std::system_error when it cannot be started (the program is missing or not executable, no
  // descriptors are left), with every descriptor it made closed again. Blocks only for the
  // start itself: posix_spawn, or fork and exec with before_exec.
  static Helper start(const Options& options = {});
  // Speaks over descriptors that the caller set up (the same one twice for a socket); they are
  // made non-blocking and closed on destruction. With no process, wait() cannot tell an exit
  // status. Does not block.
  static Helper attach(int request_fd, int reply_fd);

  Helper(Helper&& other) noexcept;
  Helper& operator=(Helper&& other) noexcept;  // ends the conversation held, as ~Helper does
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  // Closes both channels: a helper that is waiting for a request ends by itself with status 0.
  // Then waits up to the close grace (Options::close_grace, 10 s by default: room for the helper
  // to finish a request in progress) for it to end, and kills it with SIGKILL and reaps it after
  // that, so it never outlives its owner. To not wait, call kill() first or set a grace of 0.
  ~Helper();

  // The accessors and setters below never block.
  // The helper's process id; -1 for an attached conversation. Once the helper has been reaped the
  // id may belong to another process: end the helper with kill(), never by this id.
  pid_t pid() const;
  // How long each reply may take, from its request to its last byte (in the pipelined calls: how
  // long the exchange may go without progress); empty: no limit. Applies from the next call.
  void set_reply_timeout(std::optional<std::chrono::milliseconds> timeout);
  std::optional<std::chrono::milliseconds> reply_timeout() const;
  void set_close_grace(std::chrono::milliseconds grace);
  void set_batch_scheduling(bool on);  // see Options::batch_scheduling
  void set_tolerate_pauses(bool on);   // see Options::tolerate_pauses
  // Every frame sent or read from now on is passed to `trace` (empty: tracing off).
  void set_trace(TraceFn trace);
  // Whether a ChannelError has ended this conversation, and what it said first.
  bool failed() const;
  std::string failure() const;
  // What confinement is in force (Options::confine).
  Confinement confinement() const;

  // A reply timeout for the calls made while it lives; the Helper's own returns after it.
  //   { zfa::Helper::ScopedTimeout t(helper, 50ms); helper.copy(a, b, 0644); }
  class ZFA_API ScopedTimeout {
   public:
    ScopedTimeout(Helper& helper, std::optional<std::chrono::milliseconds> timeout);
    ~ScopedTimeout();
    ScopedTimeout(const ScopedTimeout&) = delete;
    ScopedTimeout& operator=(const ScopedTimeout&) = delete;

   private:
    Helper& helper_;
    std::optional<std::chrono::milliseconds> saved_;
  };

  // Typed calls, one per command: each sends one request and blocks until its reply has come, or
  // until the reply timeout runs out (no limit by default). Paths are passed as they stand
  // (relative ones resolve against the helper's working directory, inherited from this process);
  // modes, open flags and seek origins are this platform's own values. A path too long for its
  // field is refused with std::length_error before anything is sent.
  void echo();  // throws ChannelError unless the reply is the 8 request bytes
  // Returns to the start identity, then takes gid as effective group and uid as effective user;
  // 0 (or the start id) means the start id. Result -1 when a switch failed, with its error.
  Status set_identity(uint32_t uid, uint32_t gid);
  // The same for "USER[:GROUP]", resolved by resolve_identity() (which throws, with nothing sent,
  // for what it refuses). Switched to another user than its start user, the helper also takes
  // that account's supplementary groups (its login group and every group that lists it, as
  // `id -G` shows them), and gives them back at the next switch.
  Status set_identity(std::string_view user_and_group);
  // The effective user and group in force: the start ids before any switch, and after one the
  // ids it asked for (0: the start id), once the helper has answered that it succeeded (result 0,
  // error 0). Empty while the last switch sent has no reply yet, after a switch that failed (it
  // may have left either id), once the conversation has failed (a switch may have been cut
  // short), and where a start id that it would give is not known (an attached Helper's; with
  // before_exec, where /proc is missing). Checked as a call is (see Threads in docs/library.md);
  // does not block.
  std::optional<Identity> identity() const;
  // Starts another helper as this one was started (its Options, with the reply timeout, close
  // grace, batch scheduling and pause tolerance set on this Helper since) and switches it to the
  // identity in force here (nothing is sent for the start identity): a conversation of its own,
  // under the same identity, with no trace hook; Options::audit is passed on as it stands, and
  // is called from whichever thread uses the new Helper. Throws, with nothing started,
  // std::logic_error for an attached Helper or while the identity in force is not known (the
  // conditions under which identity() is empty, a start id not known aside), and ChannelError once
  // this conversation has failed; then as start() does, and std::system_error with the switch's
  // error when the new helper refuses the identity (it is ended then). Blocks for the start and
  // the switch's reply.
  Helper sibling() const;
  Status mkdir(std::string_view path, uint16_t mode);
  // Creates the missing parents too; answers with the last mkdir made (EEXIST when the whole
  // path existed already).
  Status mkdir_parents(std::string_view path, uint16_t mode);
  Status link(std::string_view existing, std::string_view new_path);
  Status symlink(std::string_view content, std::string_view new_path);
  // Copies the bytes of source into destination, created with mode or truncated. Refused with
  // EINVAL when both name the same file, with EISDIR (destination untouched) for a directory.
  // Takes as long as the copy: the reply comes at its end.
  Status copy(std::string_view source, std::string_view destination, uint16_t mode);
  StatReply stat(std::string_view path);
  StatReply lstat(std::string_view path);
  Status remove(std::string_view path);
  Status unlink(std::string_view path);
  Status rmdir(std::string_view path);
  // Removes a directory with everything below it; never follows a symbolic link. Takes as long
  // as the removal.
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
  // On a pipe or device the helper's read or write waits as the platform's does.
  DataReply read(uint64_t size);
  Status write(std::string_view data);
  DataReply pread(uint64_t size, int64_t offset);
  Status pwrite(int64_t offset, std::string_view data);
  PositionReply seek(int64_t offset, int32_t whence);
  StatReply fstat();
  DataReply readlink(std::string_view path);
  // "/proc/PID/fd/N": the name under which the helper reaches its own descriptor `fd`, for a
  // status query or a listing through it, one procfs link step cheaper than "/proc/self/fd/N".
  // Only where PID is proven to be the helper itself: a helper started here whose own
  // /proc/self names the process that was started (one REQ_READLINK, the first time). An
  // attached helper, a program that stands between and starts the helper as its child, or
  // another process namespace has another pid or none: then "/proc/self/fd/N". Changes go
  // through "/proc/self/fd/N" always.
  std::string query_name(int32_t fd);
  Status truncate(int64_t length);
  // Grows the current file to size with 0xFF bytes, never shortens it. Result and error both
  // carry the error number; position is the end of file reached. Takes as long as the growth.
  PositionReply extend(int64_t size);
  Status chmod(std::string_view path, uint16_t mode);
  // Creates a file from a template ending in XXXXXX, with this mode, as the current file.
  DataReply mkstemp(std::string_view name_template, uint16_t mode);  // data: the name made
  Status rename(std::string_view old_path, std::string_view new_path);

  // Pipelined calls. Each keeps a bounded window of requests in flight (at most kWindowRequests,
  // and at most kWindowBytes of request and reply bytes) and reads replies while it writes, so
  // neither side waits on the other. They return what the matching sequence of one-at-a-time
  // calls would, and leave the helper (its listing, its current file and that file's position)
  // as that sequence would. Each blocks until its last reply has come; the reply timeout bounds
  // every stretch of the exchange without progress.

  // REQ_OPENDIR, REQ_READDIR until the end, REQ_CLOSEDIR. Replaces the helper's open listing.
  ListReply list_directory(std::string_view path);
  // One status record per path, in order (lstat when follow_links is false).
  std::vector<StatReply> stat_many(const std::vector<std::string>& paths, bool follow_links = true);
  // Reads the current file from its position to its end: REQ_READ of 1 MiB less 20 bytes (so that
  // each reply is a whole number of pages), two in flight on a regular file and one at a time on
  // anything else, until one answers 0 (end of file) or fails. The status is that of the last
  // read. On a pipe or a terminal it blocks as long as the helper's reads do. For a regular file
  // the result is made room for once from the file's size (after its first 16 MiB have come, so
  // that a size the data does not bear out costs nothing): memory stays within the file's size
  // plus a few MiB. Where the size is not known, or the file grows past it, the result doubles,
  // each time with no reply in flight, so a large move never holds up the helper.
  DataReply read_file();
  // The same reads, with the data handed to `sink` piece by piece as it arrives (each piece is
  // valid during its call only) instead of kept: memory stays small whatever the file's size.
  // The sink runs inside the call, between the steps of replies in flight: see Pauses in
  // docs/library.md for how long it may take. An exception from it ends the conversation and passes
  // on.
  Status read_file(const std::function<void(std::string_view data)>& sink);
  // The same, with the data written to descriptor `out` as it arrives: moved from the reply pipe
  // to `out` inside the kernel (splice), without a copy through this process, where the platform
  // and `out` allow it, else written from a small buffer. A write to `out` that fails throws
  // std::system_error with its error number and ends the conversation; a pipe whose reader has
  // gone is one such failure (EPIPE): SIGPIPE is kept from the calling thread for that write, so
  // it never ends the process. A write that blocks is a pause (see Pauses in docs/library.md).
  Status read_file(int out);
  // The file at `path` whole, in one call: REQ_OPEN (O_RDONLY, following links as open does),
  // the reads of read_file(), then REQ_CLOSE; it replaces the current file, and leaves none. The
  // status is that of the first step that failed (nothing is read after a failed open, and the
  // data read is kept when the close fails), or of the close.
  DataReply read_file(std::string_view path);
  // Writes data at the current file's position in REQ_WRITE chunks of kTransferLimit bytes, one
  // at a time (a chunk behind one written short could not be taken back), stopping at the first
  // chunk that is written short or fails. Empty data sends nothing. The reply timeout applies to
  // each chunk.
  WriteReply write_file(std::string_view data);

  // A change of modes along a chain of files, one exchange per file: REQ_CHMOD of
  // "/proc/self/fd/FD" to `mode` (left out where FD is negative), then REQ_OPEN of `next` with
  // `flags` and REQ_FSTAT of what it held. The helper serves them in order, so the change goes
  // to the file held before the open replaces it. The caller keeps the chain's rule: FD is the
  // number that the last open's reply gave, never a predicted one, and the change is asked for
  // only once that reply and its REQ_FSTAT's (device, inode and type) were read and matched to
  // what was meant; nothing goes behind an identity switch, which is a call of its own. After a
  // failed open, `held` is the REQ_FSTAT's EBADF.
  struct ChangeAndHold {
    Status changed;  // REQ_CHMOD; a success with nothing sent where FD was negative
    Status opened;
    StatReply held;
  };
  ChangeAndHold chmod_held_and_open(int32_t fd, uint16_t mode, std::string_view next,
                                    int32_t flags);

  static constexpr size_t kWindowRequests = 64;
  static constexpr size_t kWindowBytes = 32 << 20;

  // Creates path and every missing level above it, as std::filesystem::create_directories and
  // mkdir -p do: success (result 0, error 0) when path is a directory already, a link to one
  // included; result -1 with EEXIST when it is something else. The last level gets `mode`, the
  // levels above it `parents_mode`, each less the helper's file-creation mask, as mkdir makes
  // them: by default 0777, which is what mkdir -p gives with the mask that the helper inherited.
  // A helper started with Options::umask = 0 applies no mask: pass the modes meant, for instance
  // (0777 & ~mask) | 0300 for the parents, as mkdir -p makes them. A failure answers the mkdir
  // that failed (a level above that could not be made rather than the ENOENT that follows from
  // it); levels made before it stay. Two to four requests.
  Status create_directories(std::string_view path, uint16_t mode, uint16_t parents_mode = 0777);

  // Replaces the file at path with `data` in one step, under the identity in force: a reader
  // sees the old content or the new, never a mix, also when the helper or this process dies at
  // any point of the call. The new content goes to a fresh file beside the target,
  // named DIR/.NAME.zfa-XXXXXX (NAME the target's name, cut so the whole stays within 255 bytes;
  // X six letters or digits), created exclusively without following a link and with exactly
  // `mode` (not reduced by the file-creation mask); the data are written through that file's
  // descriptor, which is closed, and the fresh name is renamed over path. A symbolic link at
  // path is replaced, not followed. The helper's current file is used and left closed.
  //   On a failure that the helper answers, the fresh file is closed and removed (unless
  //   fresh_left says otherwise), the target is untouched, and failed_step names the step.
  //   When the conversation itself breaks (ChannelError), a fresh file may remain under the name
  //   pattern above; nothing else of this call does.
  // durable: the data are written with O_DSYNC, so each write is on stable storage, with what
  // is needed to read it back, before its reply. Not durable: the directory entries. There is no
  // fsync of a directory on the wire, so after a power failure the name may still lead to the
  // old file (or, before the rename reached the disk, the fresh file may be gone); the old
  // content or the new, never a mix.
  // The new file is a new file: it does not keep the old one's owner or group (it belongs to the
  // identity in force), its ACLs, extended attributes or security label, its flags, or its other
  // hard links (which go on naming the old content), and open descriptors of the old file keep
  // reading the old content.
  ReplaceReply replace_file(std::string_view path, std::string_view data, uint16_t mode,
                            bool durable = false);

  // Walks the tree at root, depth first, in the order the platform lists each directory ("." and
  // ".." left out), calling `visitor` for every entry; the visitor may act through this Helper
  // (or any other) meanwhile, while another thread's call on this Helper is refused as during
  // any call (see Threads in docs/library.md). The walk runs on a helper of its own, started as
  // sibling() starts one, so that its listings and current file are never this Helper's;
  // Options::audit sees its requests too, set_trace does not. The walk lasts no longer than this
  // conversation: once it has failed or been cancelled no visit is made (the walk throws as a call
  // would), and cancel() ends the walk's helpers at once. Every directory is opened (O_DIRECTORY,
  // and O_NOFOLLOW unless a link is followed) and taken only when its device and inode are those
  // its status query saw; it is then held while its entries are listed and queried through it (by
  // /proc/self/fd/N/NAME on Linux, by their full names where /proc is missing), and one directory
  // at a time is held. On Linux the opening, the check, the listing and the queries of a directory
  // go in one pipelined exchange (docs/performance.md has the cost of a walk). The levels above are
  // kept in memory, not on the stack, so depth costs memory and no descriptors; a directory is
  // entered by its full name, so a tree deeper than the platform's longest path answers
  // ENAMETOOLONG for the directories past it. WalkOptions::helpers lets several helpers enter
  // directories ahead of the visits, on threads of the walk's own, for the same visits. Blocks
  // until the walk ends. Returns the root's status query (the root is also the first visit);
  // failures below it are visits. Throws what the visitor throws (the walk's helper is ended then),
  // ChannelError when this conversation has failed or been cancelled (before the walk or during it)
  // and when the walk's own breaks, and, with nothing started, std::logic_error where sibling()
  // throws it (an attached Helper; an identity not known).
  Status walk(std::string_view root, const WalkVisitor& visitor, const WalkOptions& options = {});

  // Every call that takes a path takes a std::filesystem::path too, by its native bytes (a
  // path, std::string, std::string_view or string literal in each place):
  //   helper.rename(dir / "new", std::string("old"));
  // Each form below passes its other arguments on to the call above as they stand.
#define ZFA_TAKES_FS_PATH(call)                                        \
  template <detail::FsPath P, class... Rest>                           \
  auto call(const P& path, Rest&&... rest) {                           \
    return call(detail::path_view(path), std::forward<Rest>(rest)...); \
  }
#define ZFA_TAKES_FS_PATHS(call)                                                                   \
  template <class P, class Q, class... Rest>                                                       \
  auto call(const P& first, const Q& second, Rest&&... rest) requires detail::WithFsPath<P, Q> {   \
    return call(detail::path_view(first), detail::path_view(second), std::forward<Rest>(rest)...); \
  }
  ZFA_TAKES_FS_PATH(mkdir)
  ZFA_TAKES_FS_PATH(mkdir_parents)
  ZFA_TAKES_FS_PATH(create_directories)
  ZFA_TAKES_FS_PATH(stat)
  ZFA_TAKES_FS_PATH(lstat)
  ZFA_TAKES_FS_PATH(remove)
  ZFA_TAKES_FS_PATH(unlink)
  ZFA_TAKES_FS_PATH(rmdir)
  ZFA_TAKES_FS_PATH(rmdir_tree)
  ZFA_TAKES_FS_PATH(opendir)
  ZFA_TAKES_FS_PATH(open)
  ZFA_TAKES_FS_PATH(readlink)
  ZFA_TAKES_FS_PATH(chmod)
  ZFA_TAKES_FS_PATH(mkstemp)
  ZFA_TAKES_FS_PATH(list_directory)
  ZFA_TAKES_FS_PATH(replace_file)
  ZFA_TAKES_FS_PATH(read_file)
  ZFA_TAKES_FS_PATHS(link)
  ZFA_TAKES_FS_PATHS(symlink)
  ZFA_TAKES_FS_PATHS(copy)
  ZFA_TAKES_FS_PATHS(rename)
#undef ZFA_TAKES_FS_PATH
#undef ZFA_TAKES_FS_PATHS
  // The options are named, so that they may be given as a braced list.
  template <detail::FsPath P>
  Status walk(const P& root, const WalkVisitor& visitor, const WalkOptions& options = {}) {
    return walk(detail::path_view(root), visitor, options);
  }
  template <detail::FsPathList V>
  std::vector<StatReply> stat_many(const V& paths, bool follow_links = true) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const std::filesystem::path& p : paths)
      names.push_back(p.native());
    return stat_many(names, follow_links);
  }

  // Raw frames, for protocol work. send() writes bytes as they stand; read_reply() reads one
  // whole reply frame (header and the payload that its length announces, refused beyond the
  // longest reply any request can bring). Each blocks as a typed call does.
  void send(const Request& request);
  void send_bytes(std::string_view bytes);
  Reply read_reply();
  Reply call(const Request& request);

  // Closes the request channel: the helper ends with status 0 once it has answered everything.
  // Does not block.
  void close_requests();
  // Closes both channels and blocks until the helper has ended, without a time limit. Throws
  // std::logic_error for an attached conversation without a process.
  ExitStatus wait();
  // Blocks at most `timeout` for the helper to end, with its channels left open; empty when it
  // is still running then (or there is no process).
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Kills the helper with SIGKILL (unless it has ended), reaps it and closes both channels; the
  // Helper is finished. Blocks only for the reaping. Throws std::logic_error without a process.
  ExitStatus kill();
  // Ends the conversation at once, from any thread, also while another thread's call is in
  // flight (the one call that the in-use check lets through): the helper is killed with SIGKILL
  // and reaped before cancel() returns, the call in flight throws ChannelError("cancelled") as
  // soon as it sees the helper's end, and so does every later call (failed() is true,
  // failure() says "cancelled"). A walk in progress ends with it: its helpers are killed and
  // reaped too, and it makes no visit after cancel() has returned. What the helper had done
  // stays done; a request it was working on may be half done (a copy cut short). Blocks only
  // for the reaping. Throws std::logic_error
  // without a process. With the destructor: cancel() must return before the Helper is destroyed
  // or moved (as for any call, the owner destroys it only after every thread has left it);
  // after cancel() the destructor does not wait, the helper is gone already. It must not overlap
  // wait(), wait_for() or kill() on another thread, which reap the helper themselves.
  void cancel();
  // Every reply byte that the helper wrote and nobody read yet: what was read ahead, then what
  // the reply channel holds, waiting up to 5 s for more until the helper closes it.
  std::string unread_bytes();

 private:
  struct Impl;
  ZFA_LOCAL explicit Helper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zfa
