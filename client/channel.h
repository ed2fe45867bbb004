// SPDX-License-Identifier: MIT
// The framed channel to one helper: requests out, replies in, each reply checked against what its
// request can produce before anything is made room for, and deadlines on both. The first failure
// finishes the conversation: the owner's failure hook kills and reaps the helper, and every later
// use throws, naming that failure.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fd.h"
#include "reply_shape.h"
#include "trace.h"
#include "zfa/client.h"

namespace zfa::internal {

using Clock = std::chrono::steady_clock;

// A point in time to be done by, or none.
struct Deadline {
  std::optional<Clock::time_point> at;
  static Deadline after(std::optional<std::chrono::milliseconds> timeout);
  int poll_timeout() const;  // milliseconds left for poll(); -1 without a deadline
};

class Channel {
 public:
  // `reply` is empty over a socket: `request` then carries both directions.
  // With reply_pipe_blocks, `reply` is a pipe of its own left in blocking mode (and widened):
  // without a deadline a reply is then read with one read() and no poll() before it.
  Channel(OwnedFd request, OwnedFd reply, const Trace& trace, bool reply_pipe_blocks);

  // Called once, at the first failure: ends the helper, and returns its exit status when it had
  // ended by itself.
  void set_on_failure(std::function<std::optional<ExitStatus>()> hook) {
    on_failure_ = std::move(hook);
  }
  void set_timeout(std::optional<std::chrono::milliseconds> t) { timeout_ = t; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
  bool one_socket() const { return !reply_; }
  int request_fd() const { return request_.get(); }
  int reply_fd() const { return one_socket() ? request_.get() : reply_.get(); }

  bool failed() const { return failure_.has_value() || cancelled(); }
  // Cancelled from another thread (Helper::cancel): every use from now on, and the call in
  // flight once the helper's end wakes it, throws ChannelError("cancelled"). The only member that
  // may be called while another thread is in a call.
  void mark_cancelled() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  const std::string& failure() const;
  // Throws, naming the first failure, once the conversation has failed.
  void check_usable() const;
  // Finishes the conversation and throws ChannelError(what).
  [[noreturn]] void fail(const std::string& what);
  // "no reply to REQ_COPY within 50 ms": the reply timeout ran out while waiting for a reply of
  // this shape (its code unknown for a raw read).
  std::string missed_deadline(const ReplyShape& shape) const;
  // Finishes the conversation without throwing: for an exception of another kind that left it
  // out of step.
  void abandon(const std::string& what) noexcept;

  // One request and its reply, within one deadline.
  Reply converse(std::string_view head, std::string_view data, const ReplyShape& shape);
  // One request whose counted reply's data is appended to `data`, read straight into place.
  Status converse_counted(std::string_view head, const ReplyShape& shape, std::string& data);

  // Raw frames.
  void send(std::string_view head, std::string_view data, const Deadline& deadline);
  Reply read_reply(const ReplyShape& shape, const Deadline& deadline);
  Status read_counted(const ReplyShape& shape, const Deadline& deadline, std::string& data);
  // The same, with the data handed to `piece` a slice at a time (each valid during the call).
  using PieceFn = std::function<void(std::string_view)>;
  Status read_counted(const ReplyShape& shape, const Deadline& deadline, const PieceFn& piece);
  // The same, with the data written to descriptor `out` (spliced there from a reply pipe where
  // `out` takes it); a failed write throws std::system_error.
  Status read_counted(const ReplyShape& shape, const Deadline& deadline, int out);
  void try_splice() { splice_out_ = true; }
  // How many reply bytes the reply channel holds before the helper's writes have to wait.
  size_t reply_capacity() const;
  void trace_request(std::string_view head, std::string_view data) const {
    if (trace_.on()) trace_.request(head, data);
  }

  // For the pipelined exchange over the same buffers.
  ssize_t write_some(const char* p, size_t n);
  // Reads what the reply channel holds into the buffer of replies read ahead.
  void read_available();
  // Takes the next whole reply from the buffer when it is there; checks it against `shape` as
  // soon as its header is.
  bool take_buffered(const ReplyShape& shape, Reply& reply);

  // Whether the helper has closed its end of a channel (it does so only as it ends). Does not
  // block.
  bool helper_closed() const;

  void close_requests();
  void close_all();
  std::string unread_bytes();

 private:
  void write_all(std::string_view bytes, const Deadline& deadline);
  // Small reads go through the inbox, which may take more than n bytes (the next reply's too);
  // with read_ahead false, exactly n bytes are read from the channel.
  void read_exact(char* dst, size_t n, const Deadline& deadline, const ReplyShape& shape,
                  bool read_ahead = true);
  void check_header(const ReplyShape& shape, const RequestHeader& header);
  void check_payload(const ReplyShape& shape, const Reply& reply);
  void drop_consumed_inbox();
  static void write_out(int out, const char* p, size_t n);
  // A counted reply's header, status and count, checked against its request's shape.
  struct CountedHead {
    RequestHeader header;
    int32_t result;
    int32_t error;
    uint32_t count;
  };
  static_assert(sizeof(CountedHead) == kHeaderSize + kStatusSize + 4);
  CountedHead read_counted_head(const ReplyShape& shape, const Deadline& deadline,
                                bool read_ahead = true);

  OwnedFd request_;
  OwnedFd reply_;
  const Trace& trace_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::string inbox_;  // reply bytes read ahead of the caller
  size_t inbox_pos_ = 0;
  bool splice_out_ = true;  // cleared when a descriptor refused a splice, until the next try
  std::string scratch_;     // the slice that a read's data passes through on its way to a caller
  bool reply_pipe_blocks_ = false;  // replies come over a pipe of their own in blocking mode
  // Request writes on a pipe ask the kernel to answer EPIPE instead of raising SIGPIPE, until it
  // refuses: then the signal is blocked around each write instead.
  bool writes_without_signal_ = true;
  std::optional<std::string> failure_;
  std::optional<ExitStatus> failure_status_;
  std::function<std::optional<ExitStatus>()> on_failure_;
  // The thread whose call is in progress (none between calls): see Turn. A call that is meant to
  // be made from another thread while one is in progress, to end it, is the one that takes no
  // turn.
  std::atomic<std::thread::id> user_{};
  std::atomic<bool> cancelled_{false};
  friend class Turn;
};

// The calling thread's turn in the conversation, for the length of a call. A second thread that
// comes while another's call is in progress is refused with ChannelError before it sends or reads
// anything, and the call in progress goes on unharmed: the conversation is not finished by the
// refusal. The thread that holds the turn may take it again (a call made of other calls).
class Turn {
 public:
  explicit Turn(Channel& channel);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Channel& channel_;
  bool outermost_ = false;
};

// Runs a step of the conversation in the calling thread's turn; an exception other than
// ChannelError that escapes it leaves the channel out of step, so it finishes the conversation
// before it goes on.
template <class Fn>
auto in_step(Channel& channel, Fn&& fn) -> decltype(fn()) {
  Turn turn(channel);
  try {
    return fn();
  } catch (const ChannelError&) {
    throw;
  } catch (const std::exception& e) {
    channel.abandon(std::string("interrupted by an exception: ") + e.what());
    throw;
  } catch (...) {
    channel.abandon("interrupted by an exception");
    throw;
  }
}

}  // namespace zfa::internal
