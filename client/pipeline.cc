// Pipelined calls: a bounded window of requests in flight. The helper answers strictly in order,
// one request after another, so replies are matched to requests by position. Requests are
// written and replies read in one poll loop over non-blocking descriptors: the helper never
// waits for room to write a reply while the parent waits for room to write a request.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>

#include "replies.h"

namespace zfa {

namespace {

using Clock = std::chrono::steady_clock;

// The most bytes that a reply can bring, for the window's byte count.
constexpr size_t kPlainReplyBound = kHeaderSize + kStatusSize;
constexpr size_t kStatReplyBound = kPlainReplyBound + sizeof(struct stat);
constexpr size_t kEntryReplyBound = kPlainReplyBound + 4 + NAME_MAX + 1;
constexpr size_t kReadChunk = 256 * 1024;

// For the length of a pipelined call the calling thread is a batch thread: every reply wakes it,
// and on a processor shared with the helper a woken ordinary thread preempts the helper at each
// reply and takes the replies one by one, two context switches apiece. A batch thread does not
// preempt on waking; the helper answers what it has been sent, then the replies are taken
// together. A thread under another policy (real-time, idle) is left as it is.
class BatchWhileInFlight {
 public:
  BatchWhileInFlight() {
#ifdef SCHED_BATCH
    if (pthread_getschedparam(pthread_self(), &policy_, &param_) != 0 || policy_ != SCHED_OTHER)
      return;
    sched_param batch{};
    switched_ = pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch) == 0;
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

}  // namespace

bool Helper::take_buffered_reply(Reply& r, size_t bound) {
  size_t have = inbox_.size() - inbox_pos_;
  if (have < kHeaderSize) return false;
  std::memcpy(&r.header, inbox_.data() + inbox_pos_, kHeaderSize);
  // A length beyond what the request can bring means the stream is out of step.
  if (kHeaderSize + size_t{r.header.length} > bound) {
    throw ChannelError("reply of " + std::to_string(r.header.length) + " bytes to code " +
                           std::to_string(r.header.code) + " is too long",
                       std::nullopt);
  }
  if (have - kHeaderSize < r.header.length) return false;
  r.payload.assign(inbox_, inbox_pos_ + kHeaderSize, r.header.length);
  inbox_pos_ += kHeaderSize + r.header.length;
  if (inbox_pos_ == inbox_.size()) {
    inbox_.clear();
    inbox_pos_ = 0;
  }
  if (trace_) trace(Direction::reply, r.bytes());
  return true;
}

void Helper::read_available(char* chunk, size_t size) {
  ssize_t k = ::read(reply_fd_, chunk, size);
  if (k > 0) {
    if (inbox_pos_ > 0) {
      inbox_.erase(0, inbox_pos_);
      inbox_pos_ = 0;
    }
    inbox_.append(chunk, static_cast<size_t>(k));
    return;
  }
  if (k == 0) fail("the helper closed its reply channel");
  if (errno == EAGAIN || errno == EINTR) return;
  if (errno == ECONNRESET) fail("the helper closed its reply channel");
  throw std::system_error(errno, std::generic_category(), "read");
}

void Helper::pipeline(const std::function<std::optional<Outgoing>()>& next,
                      const std::function<void(Reply&)>& take, size_t window) {
  if (request_fd_ < 0 || reply_fd_ < 0) throw ChannelError("channel is closed", exit_status_);
  BatchWhileInFlight batch;
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  std::deque<size_t> in_flight;  // per request sent or being sent: its bytes and its reply's
  size_t bytes_in_flight = 0;
  std::optional<Outgoing> staged;  // the next request, waiting for room in the window
  Outgoing sending;                // the request being written, `sent` bytes of it so far
  size_t sent = 0;
  bool busy = false;
  const bool one_socket = request_fd_ == reply_fd_;
  auto last_progress = Clock::now();

  for (;;) {
    Reply reply;
    while (!in_flight.empty() && take_buffered_reply(reply, in_flight.front())) {
      bytes_in_flight -= in_flight.front();
      in_flight.pop_front();
      take(reply);
    }
    if (!busy && !staged) staged = next();
    if (!busy && staged) {
      size_t cost = staged->head.size() + staged->data.size() + staged->reply_bound;
      if (in_flight.empty() ||
          (in_flight.size() < window && bytes_in_flight + cost <= kWindowBytes)) {
        sending = std::move(*staged);
        staged.reset();
        sent = 0;
        busy = true;
        in_flight.push_back(cost);
        bytes_in_flight += cost;
        if (trace_) trace(Direction::request, sending.head + std::string(sending.data));
        // Requests without data that follow go out with it, in one write, as far as the window
        // lets them: a listing's or a status query's requests then cost the parent one call for
        // many instead of one each.
        while (sending.data.empty() && (staged = next()) && staged->data.empty()) {
          size_t more = staged->head.size() + staged->reply_bound;
          if (in_flight.size() >= window || bytes_in_flight + more > kWindowBytes) break;
          if (trace_) trace(Direction::request, staged->head);
          sending.head += staged->head;
          in_flight.push_back(more);
          bytes_in_flight += more;
          staged.reset();
        }
      }
    }
    if (!busy && !staged && in_flight.empty()) return;

    pollfd fds[2];
    nfds_t n = 0;
    const short want_in = in_flight.empty() ? 0 : POLLIN;
    const short want_out = busy ? POLLOUT : 0;
    if (one_socket) {
      fds[n++] = {request_fd_, static_cast<short>(want_in | want_out), 0};
    } else {
      if (want_out) fds[n++] = {request_fd_, POLLOUT, 0};
      if (want_in) fds[n++] = {reply_fd_, POLLIN, 0};
    }
    int timeout = -1;
    if (reply_timeout_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          last_progress + *reply_timeout_ - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    int ready = poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (ready == 0) fail("no reply in time");
    last_progress = Clock::now();

    for (nfds_t i = 0; i < n; ++i) {
      const short got = fds[i].revents;
      if (want_in && (got & (POLLIN | POLLHUP | POLLERR)) && (one_socket || fds[i].fd == reply_fd_))
        read_available(chunk.get(), kReadChunk);
      if (busy && (got & (POLLOUT | POLLERR | POLLHUP)) && fds[i].fd == request_fd_) {
        const size_t head = sending.head.size();
        const char* p =
            sent < head ? sending.head.data() + sent : sending.data.data() + sent - head;
        size_t left = sent < head ? head - sent : sending.data.size() - (sent - head);
        ssize_t k = write_some(p, left);
        if (k < 0) {
          if (errno == EPIPE || errno == ECONNRESET) fail("the helper closed its request channel");
          if (errno != EAGAIN && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "write");
          continue;
        }
        sent += static_cast<size_t>(k);
        if (sent == head + sending.data.size()) busy = false;
      }
    }
  }
}

std::vector<StatReply> Helper::stat_many(const std::vector<std::string>& paths, bool follow_links) {
  const uint32_t code = follow_links ? REQ_STAT : REQ_LSTAT;
  // Every request is framed before the first is sent, so that a path too long to frame is
  // refused with nothing in flight.
  std::vector<std::string> requests;
  requests.reserve(paths.size());
  for (const std::string& path : paths)
    requests.push_back(Request(code).field(path).bytes());
  std::vector<StatReply> out;
  out.reserve(paths.size());
  size_t i = 0;
  pipeline(
      [&]() -> std::optional<Outgoing> {
        if (i == paths.size()) return std::nullopt;
        return Outgoing{std::move(requests[i++]), {}, kStatReplyBound};
      },
      [&](Reply& r) { out.push_back(detail::stat_reply(r, code, "stat_many")); });
  return out;
}

ListReply Helper::list_directory(std::string_view path) {
  ListReply out;
  bool sent_open = false, sent_close = false;
  bool open_failed = false, read_failed = false;
  bool ended = false;  // a READDIR answered the end or failed: the rest in flight are ignored
  pipeline(
      [&]() -> std::optional<Outgoing> {
        if (!sent_open) {
          sent_open = true;
          return Outgoing{Request(REQ_OPENDIR).field(path).bytes(), {}, kPlainReplyBound};
        }
        if (!ended) return Outgoing{Request(REQ_READDIR).bytes(), {}, kEntryReplyBound};
        if (open_failed || sent_close) return std::nullopt;
        sent_close = true;
        return Outgoing{Request(REQ_CLOSEDIR).bytes(), {}, kPlainReplyBound};
      },
      [&](Reply& r) {
        if (r.header.code == REQ_OPENDIR) {
          Status s = detail::plain_reply(r, REQ_OPENDIR, "opendir");
          if (s.result != 0) {
            static_cast<Status&>(out) = s;
            open_failed = ended = true;
          }
        } else if (r.header.code == REQ_READDIR) {
          // After a failed open the READDIRs in flight find no listing; past the end they are
          // answered with the end again. Either way they add nothing.
          EntryReply e = detail::entry_reply(r);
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
          Status s = detail::plain_reply(r, REQ_CLOSEDIR, "closedir");
          if (!read_failed) static_cast<Status&>(out) = s;
        }
      });
  return out;
}

DataReply Helper::read_file() {
  // Past the end a regular file answers 0 again and stays where it is; a pipe or terminal could
  // block on a read that the one-at-a-time loop would never have made.
  StatReply st = fstat();
  const bool regular = st.ok() && S_ISREG(st.st.st_mode);
  DataReply out;
  if (regular && st.st.st_size > 0) out.data.reserve(static_cast<size_t>(st.st.st_size));
  // Reads are small requests and their replies large, so the next read can be asked for before
  // this reply is taken without either side waiting on the other; one ahead keeps the helper
  // busy while the parent takes the data, which is read straight to the end of the result.
  const std::string request = Request(REQ_READ).u64(kTransferLimit).bytes();
  const int ahead = regular ? 1 : 0;
  int in_flight = 0;
  bool ended = false;
  std::string past_end;
  while (!ended || in_flight > 0) {
    while (!ended && in_flight <= ahead) {
      send_bytes(request);
      ++in_flight;
    }
    Status s = read_counted_append(REQ_READ, "read", ended ? past_end : out.data);
    --in_flight;
    if (!ended && s.result <= 0) {
      static_cast<Status&>(out) = s;
      ended = true;
    }
  }
  return out;
}

WriteReply Helper::write_file(std::string_view data) {
  WriteReply out;
  if (data.empty()) return out;
  // A regular file that takes part of a chunk is full or at its size limit, so the chunks still
  // in flight write nothing; a pipe or device could take them and reorder the bytes.
  StatReply st = fstat();
  const bool regular = st.ok() && S_ISREG(st.st.st_mode);
  size_t offset = 0;
  std::deque<size_t> chunk_sizes;
  bool stopped = false;
  pipeline(
      [&]() -> std::optional<Outgoing> {
        if (stopped || offset == data.size()) return std::nullopt;
        const size_t n = std::min<size_t>(kTransferLimit, data.size() - offset);
        Request head = Request(REQ_WRITE).u32(static_cast<uint32_t>(n));
        head.force_length(static_cast<uint32_t>(4 + n));
        Outgoing o{head.bytes(), data.substr(offset, n), kPlainReplyBound};
        offset += n;
        chunk_sizes.push_back(n);
        return o;
      },
      [&](Reply& r) {
        Status s = detail::plain_reply(r, REQ_WRITE, "write");
        const size_t n = chunk_sizes.front();
        chunk_sizes.pop_front();
        // Bytes are counted even past the stop, so that `written` stays what the file holds.
        if (s.result > 0) out.written += static_cast<uint64_t>(s.result);
        if (stopped) return;
        static_cast<Status&>(out) = s;
        if (s.result < 0 || static_cast<size_t>(s.result) != n) stopped = true;
      },
      regular ? kWindowRequests : 1);
  return out;
}

}  // namespace zfa
