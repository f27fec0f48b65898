/*
 * Feeds single lines of JSON to parse_audit_record and checks either the record it returns or the
 * message it fails with. The accepting tests show how much freedom a line has: member order, white
 * space, extra members, array forms and escapes. The refusing tests then fix where that freedom
 * ends, for the record, its event, directions and integers. Most lines come from with_event, which
 * wraps event text in a sound record, and error_of turns a parse into a comparable message.
 */
#include "audit/src/record_reader.h"

#include <gtest/gtest.h>

#include "audit/src/json_writer.h"
#include "tests/audit/audit_test_util.h"

namespace vesk {
namespace {

// The two values differ so that a reader mixing up prev_hash and hash fails the comparison.
// Parentheses matter: braces would make a two-character string from 64 and 'a'.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Goes through the real writer, so the round trip checks reader and writer against each other.
std::string line_of(const AuditRecord& record) {
  std::string line;
  write_record_json(record, line);
  return line;
}

// A record line around the given event JSON.
std::string with_event(const std::string& event) {
  // The event text is spliced in unchecked, so a test can pass malformed JSON on purpose. The
  // fixed seq 3 and ts_millis 4 keep the rest of the record sound, leaving the event as the cause
  // of a refusal.
  return R"({"seq":3,"ts_millis":4,"event":)" + event + R"(,"prev_hash":")" + kHashA +
         R"(","hash":")" + kHashB + R"("})";
}

// The "<parsed>" marker matches none of the expected messages, so a line that is wrongly accepted
// fails its test instead of reading an error from a successful result.
std::string error_of(std::string_view line) {
  auto result = parse_audit_record(line);
  if (result.ok()) return "<parsed>";
  return result.error().message;
}

TEST(ParseRecord, WrittenRecordsReadBackUnchanged) {
  std::uint64_t seq = 0;
  for (auto& event : test::one_of_each_event()) {
    // The timestamp is offset by 1000, so the first record has seq 0 and ts_millis 1000, and
    // swapped fields would show.
    const AuditRecord record{seq, 1000 + seq, event, kHashA, kHashB};
    auto parsed = parse_audit_record(line_of(record));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, record);
    ++seq;
  }
}

TEST(ParseRecord, AcceptsEveryEquivalentForm) {
  const AuditRecord expected{3, 4, AuditEvent::AuthFailed{"röle", "şifre hatalı"}, kHashA, kHashB};
  const std::string h = kHashA;
  const std::string g = kHashB;
  const std::string cases[] = {
      // members reordered, white space everywhere
      " { \"hash\" : \"" + g +
          "\" ,\t\"event\":{ \"AuthFailed\" : { \"reason\":\"şifre hatalı\", "
          "\"viewer_ip\":\"röle\" } },\r\n\"prev_hash\":\"" +
          h + "\", \"ts_millis\":4,\"seq\":3 } \t\r\n",
      // additional members anywhere, holding any JSON
      R"({"x":[1,{"y":[null,true,-2.5e3]}],"seq":3,"ts_millis":4,"event":{"AuthFailed":{"viewer_ip":"röle","z":{},"reason":"şifre hatalı"}},"prev_hash":")" +
          h + R"(","hash":")" + g + R"(","w":"\u0000"})",
      // array forms of the record and of the variant's fields
      R"([3,4,{"AuthFailed":["röle","şifre hatalı"]},")" + h + R"(",")" + g + R"("])",
      // escapes in keys and strings
      R"({"s\u0065q":3,"ts_millis":4,"event":{"AuthFailed":{"viewer_ip":"r\u00f6le","reason":"\u015fifre hatal\u0131"}},"prev_hash":")" +
          h + R"(","hash":")" + g + R"("})",
  };
  for (const auto& line : cases) {
    auto parsed = parse_audit_record(line);
    // Stops the test on failure, because the next line reads the parsed value.
    ASSERT_TRUE(parsed.ok()) << line << "\n" << parsed.error().message;
    EXPECT_EQ(*parsed, expected) << line;
  }
}

// A direction may be a plain string, which is what the writer emits, or an object whose one key is
// the name and whose value is null.
TEST(ParseRecord, ReadsBothDirectionForms) {
  const std::pair<std::string, Direction> cases[] = {
      {R"("ToHost")", Direction::ToHost},
      {R"("ToViewer")", Direction::ToViewer},
      {R"({"ToViewer":null})", Direction::ToViewer},
      {R"({ "ToHost" : null })", Direction::ToHost},
  };
  for (const auto& [direction, want] : cases) {
    auto parsed = parse_audit_record(with_event(
        R"({"FileTransferred":{"session_id":"s","filename":"f","size_bytes":1,"direction":)" +
        direction + "}}"));
    ASSERT_TRUE(parsed.ok()) << direction << ": " << parsed.error().message;
    // The event text built above is a FileTransferred, so get_if is expected to find one and its
    // result is used directly.
    EXPECT_EQ(parsed->event.get_if<AuditEvent::FileTransferred>()->direction, want);
  }
}

// These are the largest u64 and u32 values; one more of either is refused in
// IntegersMustBePlainAndInRange. The empty hashes also parse, so parsing alone does not check the
// length or content of a hash.
TEST(ParseRecord, IntegersAcrossTheirWholeRange) {
  auto parsed = parse_audit_record(
      R"({"seq":18446744073709551615,"ts_millis":0,"event":{"MonitorSelected":{"session_id":"s","monitor_id":4294967295}},"prev_hash":"","hash":""})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->seq, 18446744073709551615u);
  EXPECT_EQ(parsed->event.get_if<AuditEvent::MonitorSelected>()->monitor_id, 4294967295u);
}

// A line that must fail, and a piece of text its message must contain.
struct Rejected {
  std::string line;
  std::string message_part;
};

TEST(ParseRecord, RefusesRecordShapeBreaches) {
  const std::string h = kHashA;
  const std::string ev = R"({"AuthSucceeded":{"viewer_ip":"x"}})";
  // A repeated field is refused even when both values agree, as with seq 1 twice. In the last
  // case, 40 characters cover the 31 before the event and 9 of the event itself, so the line stops
  // inside the string "AuthSucceeded".
  const Rejected cases[] = {
      {R"({"seq":1,"seq":1,"ts_millis":4,"event":)" + ev + R"(,"prev_hash":"","hash":""})",
       "duplicate field `seq`"},
      {R"({"seq":1,"event":)" + ev + R"(,"prev_hash":"","hash":""})", "missing field `ts_millis`"},
      {R"({"seq":1,"ts_millis":4,"event":)" + ev + R"(,"prev_hash":""})", "missing field `hash`"},
      {R"([1,4,)" + ev + R"(,""])",
       "invalid length 4, expected struct AuditRecord with 5 elements"},
      {R"([])", "invalid length 0, expected struct AuditRecord with 5 elements"},
      {R"([1,4,)" + ev + R"(,"","",""])", "struct AuditRecord with 5 elements"},
      {R"("record")", "invalid type: string \"record\", expected struct AuditRecord"},
      {R"(7)", "expected struct AuditRecord"},
      {R"(null)", "expected struct AuditRecord"},
      {with_event(ev) + with_event(ev), "trailing characters"},
      {with_event(ev) + " x", "trailing characters"},
      {"\xEF\xBB\xBF" + with_event(ev), "byte order mark"},
      {"", "syntax error"},
      {with_event(ev).substr(0, 40), "syntax error"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(error_of(c.line).find(c.message_part), std::string::npos)
        << c.line << "\n got: " << error_of(c.line);
  }
}

TEST(ParseRecord, RefusesEventShapeBreaches) {
  const std::string names =
      "one of `SessionStarted`, `AuthSucceeded`, `AuthFailed`, `SessionEnded`, "
      "`FileTransferred`, `ControlGranted`, `ControlRevoked`, `MonitorSelected`";
  // An event is an object with exactly one member: none gives the list of names, and two gives the
  // "second member" message. Variant names are case-sensitive, so `authSucceeded` is unknown.
  const Rejected cases[] = {
      {with_event(R"("AuthSucceeded")"), "expected enum AuditEvent"},
      {with_event(R"({"AuthSucceeded":"x"})"),
       "invalid type: string \"x\", expected struct variant AuditEvent::AuthSucceeded"},
      {with_event(R"({"authSucceeded":{"viewer_ip":"x"}})"),
       "unknown variant `authSucceeded`, expected " + names},
      {with_event(R"({"Nope":{}})"), "unknown variant `Nope`"},
      {with_event(R"({})"), "expected " + names},
      {with_event(R"({"AuthSucceeded":{"viewer_ip":"x"},"ControlGranted":{"session_id":"s"}})"),
       "second member `ControlGranted`"},
      {with_event(R"([{"AuthSucceeded":{"viewer_ip":"x"}}])"), "expected enum AuditEvent"},
      {with_event(R"({"AuthSucceeded":{"viewer_ip":"x","viewer_ip":"y"}})"),
       "duplicate field `viewer_ip`"},
      {with_event(R"({"AuthFailed":{"viewer_ip":"x"}})"), "missing field `reason`"},
      {with_event(R"({"AuthFailed":{"viewer_ip":null,"reason":"r"}})"),
       "invalid type: null, expected a string"},
      {with_event(R"({"AuthFailed":{"viewer_ip":5,"reason":"r"}})"),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(error_of(c.line).find(c.message_part), std::string::npos)
        << c.line << "\n got: " << error_of(c.line);
  }
}

TEST(ParseRecord, ShortVariantArraysNameTheirExpectation) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"SessionStarted":["s","n"]})",
       "invalid length 2, expected struct variant AuditEvent::SessionStarted with 3 elements"},
      {R"({"AuthSucceeded":[]})",
       "invalid length 0, expected struct variant AuditEvent::AuthSucceeded with 1 element"},
      {R"({"AuthFailed":["x"]})",
       "invalid length 1, expected struct variant AuditEvent::AuthFailed with 2 elements"},
      {R"({"SessionEnded":["s",1]})",
       "invalid length 2, expected struct variant AuditEvent::SessionEnded with 3 elements"},
      {R"({"FileTransferred":["s","f",1]})",
       "invalid length 3, expected struct variant AuditEvent::FileTransferred with 4 elements"},
      {R"({"ControlGranted":[]})",
       "invalid length 0, expected struct variant AuditEvent::ControlGranted with 1 element"},
      {R"({"ControlRevoked":[]})",
       "invalid length 0, expected struct variant AuditEvent::ControlRevoked with 1 element"},
      {R"({"MonitorSelected":["s"]})",
       "invalid length 1, expected struct variant AuditEvent::MonitorSelected with 2 elements"},
  };
  // These messages are compared whole, unlike the substring checks elsewhere, which also fixes the
  // counts and the singular "1 element". For example, ["s","f",1] is reported as length 3 where 4
  // are expected.
  for (const auto& [event, message] : cases)
    EXPECT_EQ(error_of(with_event(event)), message) << event;
  // One value too many is refused as well.
  EXPECT_NE(
      error_of(with_event(R"({"ControlGranted":["s","t"]})")).find("ControlGranted with 1 element"),
      std::string::npos);
  // A variant's fields of the wrong type name the variant.
  EXPECT_EQ(error_of(with_event(R"({"MonitorSelected":true})")),
            "invalid type: boolean `true`, expected struct variant AuditEvent::MonitorSelected");
}

// The object form needs exactly one known name with null as its value, so {"ToHost":1} and a
// two-name object both fail. Whatever the breach, the message must list the two accepted names.
TEST(ParseRecord, RefusesBadDirections) {
  const std::string cases[] = {
      R"("toHost")",
      R"("")",
      R"(0)",
      R"(null)",
      R"({})",
      R"({"ToHost":1})",
      R"({"ToHost":{}})",
      R"({"Sideways":null})",
      R"({"ToHost":null,"ToViewer":null})",
      R"(["ToHost"])",
  };
  for (const auto& direction : cases) {
    const std::string line = with_event(
        R"({"FileTransferred":{"session_id":"s","filename":"f","size_bytes":1,"direction":)" +
        direction + "}}");
    EXPECT_NE(error_of(line).find("`ToHost` or `ToViewer`"), std::string::npos)
        << direction << "\n got: " << error_of(line);
  }
}

// The way a number is written counts, not just its value: -0, 1.0 and 1e0 are refused although
// they equal whole numbers in range. 18446744073709551616 is one above the u64 maximum.
TEST(ParseRecord, IntegersMustBePlainAndInRange) {
  const std::pair<std::string, std::string> seqs[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid value: integer `-0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e0", "invalid type: floating point `1e0`, expected u64"},
      {"18446744073709551616", "expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u64"},
      {"1e999", "expected u64"},
  };
  for (const auto& [seq, message] : seqs) {
    // The text goes in without added quotes, so the string case brings its own.
    const std::string line =
        R"({"seq":)" + seq +
        R"(,"ts_millis":4,"event":{"ControlGranted":{"session_id":"s"}},"prev_hash":"","hash":""})";
    EXPECT_NE(error_of(line).find(message), std::string::npos)
        << seq << "\n got: " << error_of(line);
  }
  // 4294967296 would fit in a u64 but is one above the u32 maximum, so the limit comes from the
  // field's own type.
  EXPECT_EQ(
      error_of(with_event(R"({"MonitorSelected":{"session_id":"s","monitor_id":4294967296}})")),
      "invalid value: integer `4294967296`, expected u32");
}

TEST(ParseRecord, MessagesQuoteHostileNamesShortAndPrintable) {
  const std::string long_name(10000, 'k');
  // The doubled backslash puts a JSON \n escape in the key, which decodes to a real line feed. The
  // unknown name must therefore be both shortened and escaped before it is quoted in the message.
  const std::string message = error_of(with_event("{\"" + long_name + "\\n\":{}}"));
  EXPECT_LT(message.size(), 400u);
  EXPECT_EQ(message.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vesk
