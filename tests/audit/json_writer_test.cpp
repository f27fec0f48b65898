/*
 * Pins the exact bytes that audit events, strings and records are written as, and the digests that
 * chain records together. The writers append to a caller's string, so two helpers hand them an
 * empty one and return the result. That event text is also what record_hash takes in, so a change
 * in member order or escaping changes the digests too. The record in RecordJson carries the
 * digests that RecordHash computes for the same event, which ties the two halves together.
 */
#include "audit/src/json_writer.h"

#include <gtest/gtest.h>

#include "audit/src/record_hash.h"

namespace vesk {
namespace {

std::string event_json(const AuditEvent& event) {
  std::string out;
  write_event_json(event, out);
  return out;
}

// Taking a string_view keeps embedded NUL bytes, which the control-character case relies on.
std::string json_string(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

struct EventCase {
  AuditEvent event;
  std::string json;
};

// The variant name is the single outer key and its fields sit in an inner object. Integers are
// written as bare digits up to the top of their type, and non-ASCII text such as "röle" passes
// through unescaped.
TEST(EventJson, EveryVariantIsExternallyTaggedWithFieldsInOrder) {
  const EventCase cases[] = {
      {AuditEvent::SessionStarted{"1-2", "pc", "10.0.0.1:9"},
       R"({"SessionStarted":{"session_id":"1-2","viewer_name":"pc","viewer_ip":"10.0.0.1:9"}})"},
      {AuditEvent::AuthSucceeded{"röle"}, R"({"AuthSucceeded":{"viewer_ip":"röle"}})"},
      {AuditEvent::AuthFailed{"röle", "şifre hatalı"},
       R"({"AuthFailed":{"viewer_ip":"röle","reason":"şifre hatalı"}})"},
      {AuditEvent::SessionEnded{"s", 0, "bitti"},
       R"({"SessionEnded":{"session_id":"s","duration_secs":0,"reason":"bitti"}})"},
      {AuditEvent::FileTransferred{"s", "a.txt", 18446744073709551615u, Direction::ToHost},
       R"({"FileTransferred":{"session_id":"s","filename":"a.txt","size_bytes":18446744073709551615,"direction":"ToHost"}})"},
      {AuditEvent::FileTransferred{"s", "a.txt", 7, Direction::ToViewer},
       R"({"FileTransferred":{"session_id":"s","filename":"a.txt","size_bytes":7,"direction":"ToViewer"}})"},
      {AuditEvent::ControlGranted{"s"}, R"({"ControlGranted":{"session_id":"s"}})"},
      {AuditEvent::ControlRevoked{"s"}, R"({"ControlRevoked":{"session_id":"s"}})"},
      {AuditEvent::MonitorSelected{"s", 4294967295u},
       R"({"MonitorSelected":{"session_id":"s","monitor_id":4294967295}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.json) << c.json;
}

// The helpers start from an empty string, so they could not notice a writer that clears its buffer
// first. Here the leading "x" has to survive.
TEST(EventJson, AppendsToWhatTheBufferHolds) {
  std::string out = "x";
  write_event_json(AuditEvent::ControlGranted{"s"}, out);
  EXPECT_EQ(out, R"(x{"ControlGranted":{"session_id":"s"}})");
}

TEST(JsonString, EscapesOnlyWhatTheFormatEscapes) {
  // The control-character case gives its length, 4, because the literal starts with a NUL and
  // would otherwise make an empty string. Those bytes become four lowercase hex digits, while
  // slash and 0x7f stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"şifre hatalı ı ğ Ü €😀", "\"şifre hatalı ı ğ Ü €😀\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json) << json;
}

// One U+FFFD replaces the longest run that could still have begun a well-formed sequence. E2 82 is
// such a run, so it yields one. ED cannot be followed by A0, so ED A0 80 breaks at each byte and
// yields three.
TEST(JsonString, IllFormedUtf8BecomesReplacementPerMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The first literal is split after \xFF because a hex escape takes in all the hex digits that
  // follow, and "b" is one.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "\"a" + fffd + "b\""},
      {"\xC3", "\"" + fffd + "\""},  // truncated two-byte sequence
      {"\xE2\x82"
       "x",
       "\"" + fffd + "x\""},                               // truncated three-byte sequence
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // encoded surrogate
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong "/"
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json);
}

TEST(RecordJson, MembersInOrderCompactOnOneLine) {
  const AuditRecord record{
      1, 2, AuditEvent::SessionEnded{"1700000000000-5000", 42, "a\"b\\c\td\ne\x01\x7f/"},
      "fb74186661c22e32344a9450c70428edf3e4fa0390766f77afef59b2dcad257a",
      "be8bbb5a29ed451e5c5091276f5afd481c3162d4c77b1c0c03020c09b17f5978"};
  std::string line;
  write_record_json(record, line);
  EXPECT_EQ(line,
            "{\"seq\":1,\"ts_millis\":2,\"event\":{\"SessionEnded\":{\"session_id\":"
            "\"1700000000000-5000\",\"duration_secs\":42,\"reason\":"
            "\"a\\\"b\\\\c\\td\\ne\\u0001\x7f/\"}},"
            "\"prev_hash\":\"fb74186661c22e32344a9450c70428edf3e4fa0390766f77afef59b2dcad257a\","
            "\"hash\":\"be8bbb5a29ed451e5c5091276f5afd481c3162d4c77b1c0c03020c09b17f5978\"}");
  // The reason holds a real line feed, which must come out as the two characters \n, since a raw
  // one would split the record in a file of one record per line. The writer adds no line end of
  // its own.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Reference digests computed independently (Python hashlib over the same bytes).
TEST(RecordHash, MatchesIndependentDigests) {
  const AuditHash zero{};
  const AuditHash h0 =
      record_hash(zero, 0, 5, event_json(AuditEvent::AuthFailed{"röle", "şifre hatalı"}));
  EXPECT_EQ(hash_hex(h0), "fb74186661c22e32344a9450c70428edf3e4fa0390766f77afef59b2dcad257a");

  // Each digest is the previous-hash input of the next, so an error in h0 shows up in h1 and h2 as
  // well. The timestamp falls from 5 to 2 here: hashing does not need rising times.
  const AuditHash h1 = record_hash(
      h0, 1, 2,
      event_json(AuditEvent::SessionEnded{"1700000000000-5000", 42, "a\"b\\c\td\ne\x01\x7f/"}));
  EXPECT_EQ(hash_hex(h1), "be8bbb5a29ed451e5c5091276f5afd481c3162d4c77b1c0c03020c09b17f5978");

  const AuditHash h2 = record_hash(h1, 2, 18446744073709551615u,
                                   event_json(AuditEvent::FileTransferred{
                                       "s", "f.txt", 18446744073709551615u, Direction::ToViewer}));
  EXPECT_EQ(hash_hex(h2), "f4ce4101715c4983cc197ae619702f0484f2f4671f2d16ead1df8d40147c20ac");
}

TEST(RecordHash, CoversEveryInput) {
  const AuditHash zero{};
  AuditHash other{};
  // Setting the last byte catches a hash that reads only the front of the previous digest.
  other[31] = 1;
  const AuditHash base = record_hash(zero, 1, 2, "{}");
  EXPECT_NE(record_hash(other, 1, 2, "{}"), base);
  EXPECT_NE(record_hash(zero, 2, 2, "{}"), base);
  EXPECT_NE(record_hash(zero, 1, 3, "{}"), base);
  EXPECT_NE(record_hash(zero, 1, 2, "{ }"), base);
  // seq and ts_millis are fixed-width, so moving bytes between them changes the digest.
  EXPECT_NE(record_hash(zero, 0x0100, 0, "{}"), record_hash(zero, 0, 0x01, "{}"));
}

TEST(HashHex, LowercaseTwoDigitsPerByteWithLeadingZeros) {
  AuditHash hash{};
  hash[0] = 0x00;
  hash[1] = 0x0f;
  hash[2] = 0xa0;
  hash[31] = 0xff;
  const std::string hex = hash_hex(hash);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "000fa0");
  // Byte 31 fills characters 62 and 63, the last two of the 64.
  EXPECT_EQ(hex.substr(62), "ff");
  EXPECT_EQ(hash_hex(AuditHash{}), std::string(64, '0'));
}

}  // namespace
}  // namespace vesk
