// SPDX-License-Identifier: MIT
#include "stream_check.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zfa/protocol.h"

namespace zfa::fuzz {
namespace {

// Expected when a request breaks the protocol or the input ends after its header. An input that
// ends before a full header expects 0 instead.
constexpr uint32_t kStatusFailed = 255;

// The fields of a request, in wire order: fixed widths 2, 4 and 8, 'S' for a string field read
// into memory, 'B' for a data field read into the transfer buffer. Commands without fields and
// the identity switch test their whole length first.
enum class Fields { none, identity, listed };

// `fields` points to a string literal with one character per field, so a Layout can be copied and
// kept freely.
struct Layout {
  Fields kind;
  const char* fields;
};

// The checker's own reading of the wire, kept apart from the protocol header's table on purpose:
// a test compares the two, so that a mistake in one shows against the other.
Layout layout_of(Command code) {
  // There is no default case, so a compiler that warns about unhandled enum values can name a
  // command that was added but not listed here.
  switch (code) {
    case REQ_ECHO:
    case REQ_CLOSEDIR:
    case REQ_READDIR:
    case REQ_CLOSE:
    case REQ_FSTAT:
      return {Fields::none, ""};
    case REQ_SET_IDENTITY:
      return {Fields::identity, "44"};
    case REQ_MKDIR:
    case REQ_MKDIR_PARENTS:
    case REQ_CHMOD:
    case REQ_MKSTEMP:
      return {Fields::listed, "2S"};
    case REQ_LINK:
    case REQ_SYMLINK:
    case REQ_RENAME:
      return {Fields::listed, "SS"};
    case REQ_COPY:
      return {Fields::listed, "2SS"};
    case REQ_OPEN:
      // Four bytes of flags, two of mode, then the path.
      return {Fields::listed, "42S"};
    case REQ_READ:
    case REQ_TRUNCATE:
    case REQ_EXTEND:
      return {Fields::listed, "8"};
    case REQ_WRITE:
      return {Fields::listed, "B"};
    case REQ_PREAD:
      // Count first, then offset. fields_of() keeps the first 8-byte field, and check_one() uses
      // it as the limit on the data returned, so this order matters.
      return {Fields::listed, "88"};
    case REQ_PWRITE:
      return {Fields::listed, "8B"};
    case REQ_SEEK:
      return {Fields::listed, "84"};
    case REQ_STAT:
    case REQ_LSTAT:
    case REQ_REMOVE:
    case REQ_UNLINK:
    case REQ_RMDIR:
    case REQ_OPENDIR:
    case REQ_READLINK:
    case REQ_RMDIR_TREE:
      return {Fields::listed, "S"};
  }
  std::abort();  // a code above the last: the callers test for those first
}

// Selects the check that check_one() applies. Write and pwrite count as plain because their byte
// count travels in the result and no payload follows the status.
ReplyForm reply_form_of(Command code) {
  switch (code) {
    case REQ_ECHO:
      return ReplyForm::echo;
    case REQ_STAT:
    case REQ_LSTAT:
    case REQ_FSTAT:
      return ReplyForm::status_record;
    case REQ_SEEK:
      return ReplyForm::seek;
    case REQ_EXTEND:
      return ReplyForm::extend;
    case REQ_READ:
    case REQ_PREAD:
      return ReplyForm::read_data;
    case REQ_READLINK:
      return ReplyForm::link_content;
    case REQ_MKSTEMP:
      return ReplyForm::mkstemp_name;
    case REQ_READDIR:
      return ReplyForm::entry;
    case REQ_SET_IDENTITY:
    case REQ_MKDIR:
    case REQ_MKDIR_PARENTS:
    case REQ_LINK:
    case REQ_SYMLINK:
    case REQ_COPY:
    case REQ_REMOVE:
    case REQ_UNLINK:
    case REQ_RMDIR:
    case REQ_OPENDIR:
    case REQ_CLOSEDIR:
    case REQ_OPEN:
    case REQ_CLOSE:
    case REQ_WRITE:
    case REQ_PWRITE:
    case REQ_RMDIR_TREE:
    case REQ_TRUNCATE:
    case REQ_CHMOD:
    case REQ_RENAME:
      return ReplyForm::plain;
  }
  std::abort();
}

// Takes the raw code from the wire. The caller must have ruled out codes above REQ_LAST, or the
// switch falls through to abort().
Layout layout_of(uint32_t code) {
  return layout_of(static_cast<Command>(code));
}

// The total width of a layout's fields when they are all fixed.
uint32_t fixed_total(const char* fields) {
  // "44" gives 4 + 4 = 8. Digits only: an 'S' would silently add 'S' - '0' = 35.
  uint32_t n = 0;
  for (const char* f = fields; *f != '\0'; ++f)
    n += static_cast<uint32_t>(*f - '0');
  return n;
}

// Copies because a request can start at any offset, aligned or not. The caller makes sure that
// four bytes are there.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads one request at `at`. Sets `next` to where the following request starts; returns false
// (with plan.consumed and plan.status filled in) when the helper must end within this request.
bool walk_request(const uint8_t* in, size_t size, size_t at, size_t& next, StreamPlan& plan) {
  // Returns false so that a caller can record the end and leave in one statement.
  auto stop = [&](size_t consumed, int status) {
    plan.consumed = consumed > size ? size : consumed;
    plan.status = status;
    return false;
  };
  // Covers both no bytes left and a partial header: the remainder is consumed and the exit status
  // is 0.
  if (size - at < kHeaderSize) return stop(size, 0);
  const uint32_t length = load32(in + at);
  const uint32_t code = load32(in + at + 4);
  size_t pos = at + kHeaderSize;
  // Must come before layout_of(), which aborts on an unknown code. The payload stays unread, so
  // consumption ends right after the header.
  if (code > REQ_LAST) return stop(pos, kStatusFailed);
  Layout layout = layout_of(code);
  if (layout.kind == Fields::none) {
    // A fieldless command with a payload is refused on its length alone, before any payload byte
    // is read.
    if (length != 0) return stop(pos, kStatusFailed);
    next = pos;
    return true;
  }
  if (layout.kind == Fields::identity) {
    const uint32_t whole = fixed_total(layout.fields);
    // A wrong length is refused with nothing read past the header. A right length with too few
    // bytes behind it consumes all that is left.
    if (length != whole) return stop(pos, kStatusFailed);
    if (size - pos < whole) return stop(size, kStatusFailed);
    next = pos + whole;
    return true;
  }
  // What the declared length still allows; the fields must use it up exactly. For mkdir of "n" the
  // length is 7: the mode leaves 5, the string's count 1, and the string itself 0.
  uint32_t budget = length;
  for (const char* f = layout.fields; *f != '\0'; ++f) {
    if (*f == 'S' || *f == 'B') {
      // The budget is tested before the input size, and the order decides the expected
      // consumption: a length too small for the field stops at `pos`, while a cut-off input is
      // read to its end.
      if (budget < 4) return stop(pos, kStatusFailed);
      if (size - pos < 4) return stop(size, kStatusFailed);
      uint32_t k = load32(in + pos);
      pos += 4;
      budget -= 4;
      // The count itself has been read by now, so `pos` lies behind it, but none of the string is
      // consumed.
      if (k > budget) return stop(pos, kStatusFailed);
      // An over-long string is no protocol error here. The stream is cut before this request,
      // which then ends it cleanly with status 0, and the caller feeds just `fed` bytes. Data
      // fields ('B') are exempt. The test precedes the size test, so it applies even if the string
      // is incomplete.
      if (*f == 'S' && k > kLargestFedString) {
        plan.fed = at;
        return stop(at, 0);
      }
      if (size - pos < k) return stop(size, kStatusFailed);
      pos += k;
      budget -= k;
    } else {
      uint32_t width = static_cast<uint32_t>(*f - '0');
      if (budget < width) return stop(pos, kStatusFailed);
      if (size - pos < width) return stop(size, kStatusFailed);
      pos += width;
      budget -= width;
    }
  }
  // Bytes declared beyond the last field are refused unread. A stat of "f" with length 7 leaves 7
  // - 4 - 1 = 2, so the walk stops with those 2 bytes not consumed.
  if (budget != 0) return stop(pos, kStatusFailed);
  next = pos;
  return true;
}

// --- reply checks -------------------------------------------------------------------------

struct Check {
  std::string problem;
  // Keeps the first message and returns false, so a check can end with `return c.fail(...)`.
  bool fail(const std::string& what) {
    if (problem.empty()) problem = what;
    return false;
  }
};

// Yields zero when the value does not lie wholly within `s`. Kept payloads can be shorter than the
// reply's length, so callers test the length first.
template <class T>
T load(const std::string& s, size_t off) {
  T v{};
  if (off + sizeof v <= s.size()) std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// The request's fields as plain values, for the checks that depend on them.
struct Fieldset {
  uint64_t u64 = 0;         // the first 8-byte field
  std::string_view string;  // the last string field
};

// Has no bounds checks: the request must already have passed walk_request(). Fieldless commands
// and the identity switch give the defaults.
Fieldset fields_of(const uint8_t* in, size_t at) {
  Fieldset f;
  const uint32_t code = load32(in + at + 4);
  size_t pos = at + kHeaderSize;
  Layout layout = layout_of(code);
  if (layout.kind != Fields::listed) return f;
  bool first8 = true;
  for (const char* c = layout.fields; *c != '\0'; ++c) {
    if (*c == 'S' || *c == 'B') {
      uint32_t k = load32(in + pos);
      // Points into the input, which must outlive the Fieldset. For write and pwrite this is the
      // data; for two strings, the second one wins.
      f.string = std::string_view(reinterpret_cast<const char*>(in + pos + 4), k);
      pos += 4 + k;
    } else {
      if (*c == '8' && first8) {
        std::memcpy(&f.u64, in + pos, 8);
        first8 = false;
      }
      pos += static_cast<size_t>(*c - '0');
    }
  }
  return f;
}

bool error_is_plausible(int32_t e) {
  return e >= 0 && e < 4096;
}

// A platform call's outcome: success answers error 0, a failure -1 with a real error number.
bool call_outcome(Check& c, int32_t result, int32_t error) {
  // So 5 with error 0 passes and so does -1 with ENOENT, while 0 with ENOENT or -1 with 0 is
  // reported.
  if (!error_is_plausible(error)) return c.fail("error number out of range");
  if (result >= 0 && error != 0) return c.fail("a success that carries an error number");
  if (result == -1 && error == 0) return c.fail("a failure without an error number");
  if (result < -1) return c.fail("a result below -1");
  return true;
}

bool status_record(Check& c, const SeenReply& r, int32_t result) {
  // The record is sent in full on failure too, so the length is the same for both outcomes.
  if (r.length != kStatusSize + sizeof(struct stat)) return c.fail("status record of wrong size");
  if (result != 0 && result != -1) return c.fail("status query result not 0 or -1");
  if (result == -1) {
    for (size_t i = kStatusSize; i < r.kept.size(); ++i)
      if (r.kept[i] != 0) return c.fail("a failed status query sends non-zero record bytes");
  }
  return true;
}

// A counted reply: payload 12 + k, the count agreeing with it.
bool counted(Check& c, const SeenReply& r, uint32_t& k) {
  // `k` is set only past this test, so callers must not use it when counted() returns false.
  if (r.length < kStatusSize + 4) return c.fail("counted reply too short");
  k = load<uint32_t>(r.kept, kStatusSize);
  if (r.length != kStatusSize + 4 + k) return c.fail("count disagrees with payload length");
  return true;
}

bool data_reply(Check& c, const SeenReply& r, int32_t result, int32_t error, uint64_t limit) {
  uint32_t k;
  if (!counted(c, r, k) || !call_outcome(c, result, error)) return false;
  // A failure must bring no data. A read that returns 4 must have a count of 4, hence a payload of
  // 12 + 4 = 16 bytes.
  if (result < 0 ? k != 0 : k != static_cast<uint32_t>(result))
    return c.fail("data count disagrees with the result");
  // Both limits are needed: a read may ask for ~0ull bytes, and then just kTransferLimit bounds
  // the reply.
  if (k > limit || k > kTransferLimit) return c.fail("more data than asked for");
  return true;
}

bool mkstemp_reply(Check& c, const SeenReply& r, int32_t result, int32_t error,
                   std::string_view tmpl) {
  uint32_t k;
  if (!counted(c, r, k)) return false;
  // Holds for failures too: the name field comes back at the template's length whatever the
  // result.
  if (k != tmpl.size()) return c.fail("mkstemp name length differs from the template");
  if (!error_is_plausible(error) || result < -1) return c.fail("mkstemp status out of range");
  if (result == -1 && error == 0) return c.fail("mkstemp failure without an error number");
  if (r.kept.size() < kStatusSize + 4 + k) return true;  // not kept in full: nothing to compare
  std::string_view name(r.kept.data() + kStatusSize + 4, k);
  int changed = 0;
  for (size_t i = 0; i < k; ++i) {
    // A replacement character may happen to be 'X' again, so fewer than six differences are fine,
    // and a failure may leave the template as it was.
    if (name[i] == tmpl[i]) continue;
    if (tmpl[i] != 'X') return c.fail("mkstemp changed the template outside XXXXXX");
    ++changed;
  }
  if (changed > 6) return c.fail("mkstemp changed more than six characters");
  return true;
}

// Result 0 is an entry and -1 is the end or a failure. call_outcome() does not fit, because it
// rejects the -1 with error 0 that marks the end of a listing.
bool entry_reply(Check& c, const SeenReply& r, int32_t result, int32_t error) {
  uint32_t k;
  if (!counted(c, r, k)) return false;
  if (!error_is_plausible(error)) return c.fail("readdir error out of range");
  if (result == 0) {
    if (error != 0) return c.fail("readdir entry with an error number");
    if (k == 0) return c.fail("readdir entry with an empty name");
    // Built from the kept bytes, which may be just the head of a long name.
    std::string_view name(r.kept.data() + kStatusSize + 4, r.kept.size() - kStatusSize - 4);
    if (name.find('/') != name.npos || name.find('\0') != name.npos)
      return c.fail("readdir name holds '/' or a zero byte");
    return true;
  }
  if (result != -1 || k != 0) return c.fail("readdir end or failure with a name");
  return true;
}

// Checks one reply; `listing_open` follows the listing commands' replies.
bool check_one(Check& c, const uint8_t* in, size_t at, const SeenReply& r, bool& listing_open) {
  const uint32_t code = load32(in + at + 4);
  // Handled before the rest because an echo reply carries code 0 and no status, which the next two
  // tests would reject.
  if (code == REQ_ECHO) {
    if (r.code != 0 || r.length != 0) return c.fail("echo reply is not 8 zero bytes");
    return true;
  }
  if (r.code != code) return c.fail("reply code differs from the request's");
  if (r.length < kStatusSize) return c.fail("reply without a status");
  const int32_t result = load<int32_t>(r.kept, 0);
  const int32_t error = load<int32_t>(r.kept, 4);
  const Fieldset f = fields_of(in, at);
  const bool plain = r.length == kStatusSize;
  switch (reply_form_of(static_cast<Command>(code))) {
    case ReplyForm::echo:
      break;  // answered above
    case ReplyForm::status_record:
      return status_record(c, r, result) && call_outcome(c, result, error);
    case ReplyForm::seek: {
      if (r.length != kStatusSize + 8) return c.fail("seek reply of wrong size");
      int64_t pos = load<int64_t>(r.kept, kStatusSize);
      if (result != static_cast<int32_t>(pos)) return c.fail("seek result is not the low bits");
      // The outcome comes from the 64-bit position, not from the result: a valid position of 2^31
      // has low bits that read as a negative 32-bit number.
      return call_outcome(c, pos < 0 ? -1 : 0, error);
    }
    case ReplyForm::extend: {
      if (r.length != kStatusSize + 8) return c.fail("extend reply of wrong size");
      int64_t end = load<int64_t>(r.kept, kStatusSize);
      // Extend answers the error number as its result, so success is 0 and 0. The end may be -1
      // only along with an error.
      if (result != error || !error_is_plausible(error))
        return c.fail("extend result is not its error number");
      if (end < -1 || (error == 0 && end < 0)) return c.fail("extend end out of range");
      return true;
    }
    case ReplyForm::read_data:
      return data_reply(c, r, result, error, f.u64);
    case ReplyForm::link_content:
      return data_reply(c, r, result, error, kTransferLimit);
    case ReplyForm::mkstemp_name:
      return mkstemp_reply(c, r, result, error, f.string);
    case ReplyForm::entry:
      // With no listing open the reply is a bare status with result 0, which entry_reply() would
      // refuse as too short, so it is settled first.
      if (!listing_open) {
        if (!plain || result != 0 || error != EBADF)
          return c.fail("readdir without a listing is not 0 and EBADF");
        return true;
      }
      return entry_reply(c, r, result, error);
    case ReplyForm::plain:
      break;
  }
  if (!plain) return c.fail("plain reply of wrong size");
  // A failed opendir also leaves no listing. In the seed 12-opendir, opening "f" fails after "d"
  // was open, and the readdir that follows must answer EBADF.
  if (code == REQ_OPENDIR) listing_open = result == 0;
  if (code == REQ_CLOSEDIR) listing_open = false;
  // A short write is allowed, but the count may not exceed the data sent or kTransferLimit,
  // whichever is smaller.
  if ((code == REQ_WRITE || code == REQ_PWRITE) &&
      result > static_cast<int64_t>(std::min<size_t>(f.string.size(), kTransferLimit)))
    return c.fail("more bytes written than sent");
  if (code != REQ_OPEN && code != REQ_WRITE && code != REQ_PWRITE && result > 0)
    return c.fail("result above 0 from a call that answers 0 or -1");
  return call_outcome(c, result, error);
}

}  // namespace

// `code` must not be above REQ_LAST, or this aborts. The middle value is true for commands whose
// whole length is tested before any field is read.
CommandWire describe_command(uint32_t code) {
  const Layout layout = layout_of(code);
  return {layout.fields, layout.kind != Fields::listed, reply_form_of(static_cast<Command>(code))};
}

// Walks the input request by request until one stops the walk. `requests` counts the complete
// ones, which is also the number of replies expected: two echoes give 2, and a malformed third
// request adds none.
StreamPlan plan_stream(const uint8_t* input, size_t size) {
  StreamPlan plan;
  plan.fed = size;
  size_t at = 0;
  for (;;) {
    size_t next = 0;
    if (!walk_request(input, size, at, next, plan)) break;
    ++plan.requests;
    at = next;
  }
  if (plan.fed < size) plan.consumed = plan.fed;
  return plan;
}

// `plan` must come from plan_stream() on the same input. Returns the first problem found, or an
// empty string.
std::string check_replies(const uint8_t* input, const StreamPlan& plan,
                          const std::vector<SeenReply>& replies) {
  // Comes first because the loop below finds one request per reply; a surplus reply would lead it
  // past the last complete request.
  if (replies.size() != plan.requests)
    return "expected " + std::to_string(plan.requests) + " replies, got " +
           std::to_string(replies.size());
  Check c;
  // Lives across the loop, since whether a readdir reply is right depends on the opendir and
  // closedir replies before it.
  bool listing_open = false;
  size_t at = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (!check_one(c, input, at, replies[i], listing_open))
      return "reply " + std::to_string(i) + ": " + c.problem;
    size_t next = 0;
    StreamPlan scratch;
    // Run just to find the next request. The return value can be ignored because plan_stream() got
    // through the same requests, and `scratch` takes the output that the const plan cannot.
    walk_request(input, plan.fed, at, next, scratch);
    at = next;
  }
  return "";
}

}  // namespace zfa::fuzz
