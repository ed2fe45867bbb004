// SPDX-License-Identifier: MIT
// Pipelined calls: a bounded window of requests in flight. The helper answers strictly in order,
// one request after another, so replies are matched to requests by position, and each is checked
// against the shape of the request it answers. Requests are written and replies read in one poll
// loop over non-blocking descriptors: the helper never waits for room to write a reply while the
// parent waits for room to write a request.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "decode.h"
#include "encode.h"
#include "exchange.h"
#include "helper_impl.h"
#include "listing_ahead.h"

namespace zfa {

using internal::Channel;
using internal::Clock;
using internal::NextFn;
using internal::Outgoing;
using internal::ReplyShape;
using internal::TakeFn;

namespace {

// Only when the caller asks for it (Options::batch_scheduling): for the length of a pipelined call
// the calling thread is a batch thread. Every reply wakes it,
// and on a processor shared with the helper a woken ordinary thread preempts the helper at each
// reply and takes the replies one by one, two context switches apiece. A batch thread does not
// preempt on waking; the helper answers what it has been sent, then the replies are taken
// together. A thread under another policy (real-time, idle) is left as it is.
class BatchWhileInFlight {
 public:
  explicit BatchWhileInFlight(bool wanted) {
#ifdef SCHED_BATCH
    if (!wanted) return;
    if (pthread_getschedparam(pthread_self(), &policy_, &param_) != 0 || policy_ != SCHED_OTHER)
      return;
    sched_param batch{};
    switched_ = pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch) == 0;
#else
    (void)wanted;
#endif
  }
  ~BatchWhileInFlight() {
    if (switched_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  BatchWhileInFlight(const BatchWhileInFlight&) = delete;
  BatchWhileInFlight& operator=(const BatchWhileInFlight&) = delete;

 private:
  int policy_ = 0;
  sched_param param_{};
  bool switched_ = false;
};

// A request that was sent, or is being sent: what its reply may be and what it counts against
// the window.
struct InFlight {
  ReplyShape shape;
  size_t cost;
};

class Exchange {
 public:
  Exchange(Channel& channel, size_t window, size_t window_bytes)
      : ch_(channel), window_(window), window_bytes_(window_bytes) {}
  void run(const NextFn& next, const TakeFn& take);

 private:
  bool room_for(size_t cost) const {
    return in_flight_.empty() ||
           (in_flight_.size() < window_ && bytes_in_flight_ + cost <= window_bytes_);
  }
  void admit(const Outgoing& o) {
    ch_.trace_request(o.head, o.data);
    in_flight_.push_back({o.shape, o.cost()});
    bytes_in_flight_ += o.cost();
  }
  void take_replies(const TakeFn& take);
  void stage_and_batch(const NextFn& next);
  void write_step();

  Channel& ch_;
  const size_t window_;
  const size_t window_bytes_;
  std::deque<InFlight> in_flight_;
  size_t bytes_in_flight_ = 0;
  std::optional<Outgoing> staged_;  // the next request, waiting for room in the window
  Outgoing sending_;                // the request being written, `sent_` bytes of it so far
  size_t sent_ = 0;
  bool busy_ = false;
};

void Exchange::take_replies(const TakeFn& take) {
  Reply reply;
  while (!in_flight_.empty() && ch_.take_buffered(in_flight_.front().shape, reply)) {
    bytes_in_flight_ -= in_flight_.front().cost;
    in_flight_.pop_front();
    take(reply);
  }
}

void Exchange::stage_and_batch(const NextFn& next) {
  if (busy_) return;
  if (!staged_) staged_ = next();
  if (!staged_ || !room_for(staged_->cost())) return;
  sending_ = std::move(*staged_);
  staged_.reset();
  sent_ = 0;
  busy_ = true;
  admit(sending_);
  // Requests without data that follow go out with it, in one write, as far as the window lets
  // them: a listing's or a status query's requests then cost the parent one call for many
  // instead of one each.
  std::string batch;
  while (sending_.data.empty() && (staged_ = next()) && staged_->data.empty()) {
    if (in_flight_.size() >= window_ || bytes_in_flight_ + staged_->cost() > window_bytes_) break;
    admit(*staged_);
    batch += staged_->head;
    staged_.reset();
  }
  sending_.head += batch;
}

void Exchange::write_step() {
  const size_t head = sending_.head.size();
  const char* p = sent_ < head ? sending_.head.data() + sent_ : sending_.data.data() + sent_ - head;
  size_t left = sent_ < head ? head - sent_ : sending_.data.size() - (sent_ - head);
  ssize_t k = ch_.write_some(p, left);
  if (k < 0) {
    if (errno == EPIPE || errno == ECONNRESET) ch_.fail("the helper closed its request channel");
    if (errno != EAGAIN && errno != EINTR) ch_.fail(std::string("write: ") + std::strerror(errno));
    return;
  }
  sent_ += static_cast<size_t>(k);
  if (sent_ == head + sending_.data.size()) busy_ = false;
}

void Exchange::run(const NextFn& next, const TakeFn& take) {
  ch_.check_usable();
  const bool one_socket = ch_.one_socket();
  auto last_progress = Clock::now();
  const auto timeout = ch_.timeout();

  for (;;) {
    take_replies(take);
    stage_and_batch(next);
    if (!busy_ && !staged_ && in_flight_.empty()) return;

    pollfd fds[2];
    nfds_t n = 0;
    const short want_in = in_flight_.empty() ? 0 : POLLIN;
    const short want_out = busy_ ? POLLOUT : 0;
    if (one_socket) {
      fds[n++] = {ch_.request_fd(), static_cast<short>(want_in | want_out), 0};
    } else {
      if (want_out) fds[n++] = {ch_.request_fd(), POLLOUT, 0};
      if (want_in) fds[n++] = {ch_.reply_fd(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_progress + *timeout -
                                                                        Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
    }
    int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ch_.fail(std::string("poll: ") + std::strerror(errno));
    }
    if (ready == 0) {
      ch_.fail(in_flight_.empty() ? std::string("no reply in time")
                                  : ch_.missed_deadline(in_flight_.front().shape));
    }
    last_progress = Clock::now();

    for (nfds_t i = 0; i < n; ++i) {
      const short got = fds[i].revents;
      if (want_in && (got & (POLLIN | POLLHUP | POLLERR)) &&
          (one_socket || fds[i].fd == ch_.reply_fd()))
        ch_.read_available();
      if (busy_ && (got & (POLLOUT | POLLERR | POLLHUP)) && fds[i].fd == ch_.request_fd())
        write_step();
    }
  }
}

}  // namespace

// With tolerate_pauses, no more bytes in flight than the reply channel holds: every reply asked
// for is then written whole while the parent may be away, and the requests, never more than
// that either, fit in the request channel, which is made as large.
void internal::pipeline(Channel& ch, bool batch_scheduling, bool tolerate_pauses,
                        const NextFn& next, const TakeFn& take) {
  BatchWhileInFlight batch(batch_scheduling);
  const size_t bytes =
      tolerate_pauses ? std::min(Helper::kWindowBytes, ch.reply_capacity()) : Helper::kWindowBytes;
  internal::in_step(ch, [&] { Exchange(ch, Helper::kWindowRequests, bytes).run(next, take); });
}

using internal::pipeline;

std::vector<StatReply> Helper::stat_many(const std::vector<std::string>& paths, bool follow_links) {
  // Every request is framed before the first is sent, so that a path too long to frame is
  // refused with nothing in flight.
  std::vector<std::string> requests;
  requests.reserve(paths.size());
  for (const std::string& path : paths)
    requests.push_back(
        (follow_links ? internal::encode<REQ_STAT>(path) : internal::encode<REQ_LSTAT>(path))
            .head.bytes());
  std::vector<StatReply> out;
  out.reserve(paths.size());
  size_t i = 0;
  pipeline(
      impl_->channel, impl_->batch_scheduling, impl_->tolerate_pauses,
      [&]() -> std::optional<Outgoing> {
        if (i == paths.size()) return std::nullopt;
        const ReplyShape shape = ReplyShape::expected(requests[i]);
        return Outgoing{std::move(requests[i++]), {}, shape};
      },
      [&](const Reply& r) { out.push_back(internal::stat_of(r)); });
  return out;
}

ListReply Helper::list_directory(std::string_view path) {
  const std::string open_request = internal::encode<REQ_OPENDIR>(path).head.bytes();
  const std::string read_request = internal::encode<REQ_READDIR>().head.bytes();
  const std::string close_request = internal::encode<REQ_CLOSEDIR>().head.bytes();
  ListReply out;
  bool sent_open = false, sent_close = false;
  bool open_failed = false, read_failed = false;
  bool ended = false;  // a READDIR answered the end or failed: the rest in flight are ignored
  size_t reads_in_flight = 0;
  pipeline(
      impl_->channel, impl_->batch_scheduling, impl_->tolerate_pauses,
      [&]() -> std::optional<Outgoing> {
        if (!sent_open) {
          sent_open = true;
          return Outgoing{open_request, {}, ReplyShape::expected(open_request)};
        }
        if (!ended && reads_in_flight < internal::reads_ahead(out.names.size())) {
          ++reads_in_flight;
          return Outgoing{read_request, {}, ReplyShape::expected(read_request)};
        }
        if (!ended || open_failed || sent_close) return std::nullopt;
        sent_close = true;
        return Outgoing{close_request, {}, ReplyShape::expected(close_request)};
      },
      [&](const Reply& r) {
        if (r.header.code == REQ_OPENDIR) {
          Status s = internal::status_of(r);
          if (s.result != 0) {
            static_cast<Status&>(out) = s;
            open_failed = ended = true;
          }
        } else if (r.header.code == REQ_READDIR) {
          --reads_in_flight;
          // After a failed open the READDIRs in flight find no listing; past the end they are
          // answered with the end again. Either way they add nothing.
          EntryReply e = internal::entry_of(r);
          if (ended) return;
          if (e.result == 0 && e.listing_open) {
            out.names.push_back(std::move(e.name));
            return;
          }
          ended = true;
          if (e.error != 0) {
            static_cast<Status&>(out) = e;
            read_failed = true;
          }
        } else {
          Status s = internal::status_of(r);
          if (!read_failed) static_cast<Status&>(out) = s;
        }
      });
  return out;
}

namespace {

// A reply to REQ_READ beyond its data: header, result, error and count.
constexpr size_t kReadReplyHead = kHeaderSize + kStatusSize + 4;

// How a whole-file read asks: the bytes of each REQ_READ and the most reply bytes (headers
// included) asked for and not yet read.
struct ReadPlan {
  size_t request;
  size_t window;
};

// Each read asks for 1 MiB less the reply's head, so that every full reply is a whole number of
// pages: the helper's copy into the reply pipe then lines up with its buffer, and 1 MiB of data
// stays in the processor's cache between the copies (10 MiB did not). Two such replies in
// flight keep the helper busy while the parent takes one. docs/performance.md has the figures.
constexpr size_t kReadRequest = (size_t{1} << 20) - kReadReplyHead;
constexpr size_t kReadWindow = 2 * (kReadRequest + kReadReplyHead);

ReadPlan read_plan(const Channel& ch, bool regular, bool tolerate_pauses) {
  ReadPlan plan{kReadRequest, kReadWindow};
  // Past the end a regular file answers 0 again and stays where it is; a pipe or terminal could
  // block on a read that the one-at-a-time loop would never have made: one at a time there.
  if (!regular) plan.window = plan.request + kReadReplyHead;
  if (tolerate_pauses) {
    // Every reply asked for fits in the reply channel at once: the helper writes it whole and
    // waits for its next request, where its wait has no limit, however long the parent pauses.
    const size_t room = ch.reply_capacity();
    plan.window = std::min(plan.window, room);
    plan.request =
        std::min(plan.request, std::max<size_t>(room, kReadReplyHead + 1) - kReadReplyHead);
  }
  return plan;
}

// Where a whole-file read's data goes. `room(n)` says whether n more bytes can be taken without
// moving what is held; `make_room(n)` makes it, and is called only with nothing in flight.
struct ReadTarget {
  std::function<bool(size_t)> room;
  std::function<void(size_t)> make_room;
  std::function<Status(Channel&, const ReplyShape&, const internal::Deadline&)> take;
};

// REQ_READ until one answers 0 or fails, with the plan's window of replies in flight; the status
// is that of the reply that ended it. Data read past that end (a file that grew meanwhile) is
// given back by a seek, so the position is where the one-at-a-time loop leaves it.
// A large result is faulted in 2 MiB at a time where the platform offers that, instead of 4 KiB:
// the faults of fresh memory were most of the whole-file read's time.
void prefer_huge_pages(std::string& s) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (begin + s.capacity()) & ~(kHuge - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)s;
#endif
}

struct ReadEnd {
  Status status;
  int64_t read_past_end = 0;
};

ReadEnd read_to_end(Channel& ch, const ReadPlan& plan, ReadTarget& target) {
  const std::string request = internal::encode<REQ_READ>(uint64_t{plan.request}).head.bytes();
  const ReplyShape shape = ReplyShape::expected(request);
  const size_t cost = kReadReplyHead + plan.request;
  Status last;
  int64_t read_past_end = 0;
  internal::in_step(ch, [&] {
    size_t in_flight = 0;
    bool ended = false;
    std::string past_end;
    ReadTarget past{[](size_t) { return true; }, [](size_t) {},
                    [&](Channel& c, const ReplyShape& sh, const internal::Deadline& d) {
                      return c.read_counted(sh, d, past_end);
                    }};
    while (!ended || in_flight > 0) {
      while (!ended && (in_flight == 0 || (in_flight + 1) * cost <= plan.window)) {
        // Room for every reply asked for is made before it is asked: a string that has to move
        // moves with no reply waiting on it, so the helper is never held past its limit by it.
        if (!target.room((in_flight + 1) * plan.request)) {
          if (in_flight > 0) break;
          target.make_room(plan.request);
        }
        ch.send(request, {}, internal::Deadline::after(ch.timeout()));
        ++in_flight;
      }
      ReadTarget& into = ended ? past : target;
      Status s = into.take(ch, shape, internal::Deadline::after(ch.timeout()));
      --in_flight;
      if (!ended && s.result <= 0) {
        last = s;
        ended = true;
      }
    }
    read_past_end = static_cast<int64_t>(past_end.size());
  });
  return {last, read_past_end};
}

// The read in flight past the end found data that grew meanwhile: the one-at-a-time loop would
// have stopped before it, so the position goes back to where that loop left it.
Status give_back(Helper& helper, const ReadEnd& end) {
  if (end.read_past_end > 0) {
    PositionReply back = helper.seek(-end.read_past_end, SEEK_CUR);
    if (!back.ok()) return back;
  }
  return end.status;
}

}  // namespace

DataReply Helper::read_file() {
  internal::Turn turn(impl_->channel);  // one turn for the steps below, which take it again
  StatReply st = fstat();
  const bool regular = st.ok() && S_ISREG(st.st.st_mode);
  const std::optional<size_t> size = regular && st.st.st_size >= 0
                                         ? std::optional(static_cast<size_t>(st.st.st_size))
                                         : std::nullopt;
  auto& ch = impl_->channel;
  const ReadPlan plan = read_plan(ch, regular, impl_->tolerate_pauses);
  DataReply out;
  // The size is the helper's word: room is made for all of it only once that many bytes came
  // as far as the first bound, so that a reply stream cannot make the library take memory it
  // does not bring.
  constexpr size_t kFirstRoom = 16u << 20;
  const size_t slack = plan.window;
  bool sized = false;
  ReadTarget target{[&](size_t n) { return out.data.capacity() - out.data.size() >= n; },
                    [&](size_t n) {
                      const size_t need = out.data.size() + n + slack;
                      size_t to;
                      if (size && !sized && *size + slack >= need) {
                        to = out.data.size() < kFirstRoom ? std::min(*size, kFirstRoom) + slack
                                                          : *size + slack;
                        sized = to == *size + slack;
                      } else {
                        // Unknown, or past the size it had: steps that double, taken between
                        // replies.
                        to = std::max(need, 2 * out.data.capacity());
                      }
                      out.data.reserve(std::max(to, need));
                      prefer_huge_pages(out.data);
                    },
                    [&](Channel& c, const ReplyShape& sh, const internal::Deadline& d) {
                      return c.read_counted(sh, d, out.data);
                    }};
  ReadEnd end;
  {
    BatchWhileInFlight batch(impl_->batch_scheduling);
    end = read_to_end(ch, plan, target);
  }
  static_cast<Status&>(out) = give_back(*this, end);
  return out;
}

Status Helper::read_file(const std::function<void(std::string_view data)>& sink) {
  internal::Turn turn(impl_->channel);  // one turn for the steps below, which take it again
  StatReply st = fstat();
  const bool regular = st.ok() && S_ISREG(st.st.st_mode);
  auto& ch = impl_->channel;
  ReadTarget target{[](size_t) { return true; }, [](size_t) {},
                    [&](Channel& c, const ReplyShape& sh, const internal::Deadline& d) {
                      return c.read_counted(sh, d, [&](std::string_view piece) {
                        impl_->trace.run_caller_code([&] { sink(piece); });
                      });
                    }};
  ReadEnd end;
  {
    BatchWhileInFlight batch(impl_->batch_scheduling);
    end = read_to_end(ch, read_plan(ch, regular, impl_->tolerate_pauses), target);
  }
  return give_back(*this, end);
}

// One chunk at a time: a chunk sent behind one that is written short could still be written (on
// a pipe or device, or a regular file that got room meanwhile), and a write cannot be taken
// back. A chunk's data is sent from the caller's memory, as it is read into the helper's buffer.
WriteReply Helper::write_file(std::string_view data) {
  internal::Turn turn(impl_->channel);  // one turn for every chunk
  WriteReply out;
  for (size_t offset = 0; offset < data.size();) {
    const size_t n = std::min<size_t>(kTransferLimit, data.size() - offset);
    Status s = write(data.substr(offset, n));
    static_cast<Status&>(out) = s;
    if (s.result > 0) out.written += static_cast<uint64_t>(s.result);
    if (s.result < 0 || static_cast<size_t>(s.result) != n) break;
    offset += n;
  }
  return out;
}

Status Helper::read_file(int out) {
  internal::Turn turn(impl_->channel);  // one turn for the steps below, which take it again
  StatReply st = fstat();
  const bool regular = st.ok() && S_ISREG(st.st.st_mode);
  auto& ch = impl_->channel;
  ch.try_splice();
  ReadTarget target{[](size_t) { return true; }, [](size_t) {},
                    [&](Channel& c, const ReplyShape& sh, const internal::Deadline& d) {
                      return c.read_counted(sh, d, out);
                    }};
  ReadEnd end;
  {
    BatchWhileInFlight batch(impl_->batch_scheduling);
    end = read_to_end(ch, read_plan(ch, regular, impl_->tolerate_pauses), target);
  }
  return give_back(*this, end);
}

}  // namespace zfa
