// SPDX-License-Identifier: MIT
// The protocol header's table of command shapes, held against the fuzzer's checker (which reads
// the wire on its own), and its field reader, which takes any request's fields from its header
// and fields alone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "stream_check.h"
#include "zfa/client.h"
#include "zfa/protocol.h"

namespace zfa::test {
namespace {

// The table's fields in the checker's notation.
std::string notation(const CommandShape& shape) {
  std::string out;
  for (const FieldShape& f : shape.fields()) {
    if (f.kind == FieldKind::data)
      out += 'B';
    else if (f.kind == FieldKind::path)
      out += 'S';
    else
      out += static_cast<char>('0' + field_width(f.kind));
  }
  return out;
}

// What the checker's reply form is in the table's terms.
ReplyKind table_kind(fuzz::ReplyForm form) {
  switch (form) {
    case fuzz::ReplyForm::echo:
      return ReplyKind::echo;
    case fuzz::ReplyForm::plain:
      return ReplyKind::plain;
    case fuzz::ReplyForm::status_record:
      return ReplyKind::status;
    case fuzz::ReplyForm::seek:
    case fuzz::ReplyForm::extend:
      return ReplyKind::position;
    case fuzz::ReplyForm::read_data:
      return ReplyKind::read_data;
    case fuzz::ReplyForm::link_content:
      return ReplyKind::link_content;
    case fuzz::ReplyForm::mkstemp_name:
      return ReplyKind::same_length;
    case fuzz::ReplyForm::entry:
      return ReplyKind::entry;
  }
  ADD_FAILURE() << "reply form " << static_cast<int>(form) << " unknown";
  return ReplyKind::plain;
}

TEST(WireTable, AgreesWithTheFuzzCheckersOwnDescription) {
  for (uint32_t code = 0; code <= REQ_LAST; ++code) {
    const CommandShape* shape = find_command_shape(code);
    ASSERT_NE(shape, nullptr);
    SCOPED_TRACE(shape->name);
    EXPECT_EQ(shape->code, code);
    const fuzz::CommandWire wire = fuzz::describe_command(code);
    EXPECT_EQ(notation(*shape), wire.fields);
    EXPECT_EQ(shape->framing == Framing::whole_length, wire.whole_length);
    EXPECT_EQ(shape->reply, table_kind(wire.reply));
  }
  EXPECT_EQ(find_command_shape(REQ_LAST + 1), nullptr);
  EXPECT_EQ(find_command_shape(0xffffffffu), nullptr);
}

std::string payload_of(const Request& r) {
  return r.bytes().substr(kHeaderSize);
}

TEST(WireTable, ReadFieldsTakesEveryFieldFromTheRequestItself) {
  {
    // Signed fields keep their sign whatever their width; the mode and the path come as sent.
    // The values point into the payload, which outlives them.
    const std::string payload =
        payload_of(Request(REQ_OPEN).i32(-2).u16(04755).field(std::string("a\0b", 3)));
    const RequestFields got = read_fields(command_shape(REQ_OPEN), payload);
    ASSERT_TRUE(got.complete);
    ASSERT_EQ(got.fields().size(), 3u);
    EXPECT_STREQ(got.values[0].shape.name, "flags");
    EXPECT_EQ(got.values[0].as_signed(), -2);
    EXPECT_EQ(got.values[0].number, 0xfffffffeu);
    EXPECT_EQ(got.values[1].number, 04755u);
    EXPECT_EQ(got.values[2].bytes, std::string("a\0b", 3));
    ASSERT_NE(got.first(FieldKind::path), nullptr);
    EXPECT_EQ(got.first(FieldKind::path)->count, 3u);
  }
  {
    // A write as the library sends it, its data left out: the fields before it and the data's
    // count are there; the request is not complete.
    const std::string head = payload_of(Request(REQ_PWRITE).i64(-5).u32(1000));
    const RequestFields got = read_fields(command_shape(REQ_PWRITE), head);
    EXPECT_FALSE(got.complete);
    ASSERT_EQ(got.fields().size(), 2u);
    EXPECT_EQ(got.values[0].as_signed(), -5);
    EXPECT_EQ(got.values[1].count, 1000u);
    EXPECT_EQ(got.values[1].bytes, "");
    EXPECT_FALSE(got.values[1].whole());
  }
  {
    const std::string payload = payload_of(Request(REQ_SET_IDENTITY).u32(1000).u32(7));
    const RequestFields got = read_fields(command_shape(REQ_SET_IDENTITY), payload);
    ASSERT_TRUE(got.complete);
    EXPECT_EQ(got.first(FieldKind::user_id)->number, 1000u);
    EXPECT_EQ(got.first(FieldKind::group_id)->number, 7u);
  }
}

// Payloads that do not hold their fields: the walk stops at the first field that does not fit,
// and a byte beyond the fields makes the request incomplete.
TEST(WireTable, ReadFieldsStopsWhereThePayloadEnds) {
  struct Case {
    const char* what;
    Command code;
    std::string payload;
    size_t found;
    bool complete;
  };
  const Case cases[] = {
      {"no fields", REQ_FSTAT, "", 0, true},
      {"a byte where none is due", REQ_FSTAT, "x", 0, false},
      {"half a seek origin", REQ_SEEK, payload_of(Request(REQ_SEEK).i64(1)) + "ab", 1, false},
      {"a count without its bytes", REQ_STAT, payload_of(Request(REQ_STAT).u32(5)) + "ab", 1,
       false},
      {"three bytes of a count", REQ_STAT, "abc", 0, false},
      {"a byte beyond the fields", REQ_READ, payload_of(Request(REQ_READ).u64(1)) + "!", 1, false},
      {"every field", REQ_COPY, payload_of(Request(REQ_COPY).u16(0600).field("a").field("")), 3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestFields got = read_fields(command_shape(c.code), c.payload);
    EXPECT_EQ(got.fields().size(), c.found);
    EXPECT_EQ(got.complete, c.complete);
  }
}

}  // namespace
}  // namespace zfa::test
