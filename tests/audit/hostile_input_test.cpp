// Lines a user or an attacker may put into a trail file: none may crash, hang
// or allocate beyond the line itself.
#include <gtest/gtest.h>

#include "audit/src/audit_log.h"
#include "audit/src/cef_export.h"
#include "audit/src/json_writer.h"
#include "audit/src/line_reader.h"
#include "audit/src/record_reader.h"
#include "tests/audit/audit_test_util.h"

namespace vesk {
namespace {

// The members of a valid record and its closing brace, without the opening one. Tests put {"x":
// and a value in front, so that an unknown member comes first and is the only thing that can go
// wrong.
const std::string kTail =
    R"("seq":0,"ts_millis":1,"event":{"ControlGranted":{"session_id":"s"}},"prev_hash":"","hash":""})";

TEST(HostileLines, DeepNestingIsSkippedInUnknownMembersAndRefusedElsewhere) {
  // Deep enough that a parser calling itself once per level could run out of stack.
  constexpr std::size_t kDepth = 200'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto skipped = parse_audit_record(R"({"x":)" + deep + "," + kTail);
  EXPECT_TRUE(skipped.ok()) << skipped.error().message;

  // Here the nesting is the line itself, not the value of a member to be skipped. The two lines
  // after it do not even close their brackets.
  EXPECT_FALSE(parse_audit_record(deep).ok());
  EXPECT_FALSE(parse_audit_record(std::string(kDepth, '[')).ok());
  EXPECT_FALSE(parse_audit_record(std::string(kDepth, '{')).ok());
  // The brackets under x are left open, so the rest of the record is swallowed by the array and no
  // record is found.
  EXPECT_FALSE(parse_audit_record(R"({"x":)" + std::string(kDepth, '[') + "," + kTail).ok());
}

TEST(HostileLines, HugeNumbersAreSkippedOrRefusedButNeverWrap) {
  const std::string huge_digits(5000, '9');
  // 1e999 is far beyond the range of a double, and 5000 digits exceed any built-in integer. Under
  // an unknown member such a number is skipped as long as its syntax is valid, also inside a
  // nested array.
  const std::string skipped_values[] = {"1e999", "-1e999", huge_digits, "-" + huge_digits,
                                        "[1e400,{\"a\":2E+999}]"};
  for (const auto& value : skipped_values) {
    auto parsed = parse_audit_record(R"({"x":)" + value + "," + kTail);
    EXPECT_TRUE(parsed.ok()) << value.substr(0, 20) << ": " << parsed.error().message;
  }
  // Inside a string nothing is rewritten.
  auto text = parse_audit_record(
      R"({"x":1e999,"seq":0,"ts_millis":1,"event":{"ControlGranted":{"session_id":"1e999"}},"prev_hash":"","hash":""})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->event.get_if<AuditEvent::ControlGranted>()->session_id, "1e999");

  // The same numbers as seq must be refused, since the largest 64-bit value has 20 digits and a
  // wrapped one would pass for a real seq. The last text is not a JSON number at all.
  for (const auto& seq : {huge_digits, std::string("1e999"), std::string("1e999e5")}) {
    EXPECT_FALSE(
        parse_audit_record(
            R"({"seq":)" + seq +
            R"(,"ts_millis":1,"event":{"ControlGranted":{"session_id":"s"}},"prev_hash":"","hash":""})")
            .ok());
  }
}

TEST(HostileLines, InvalidUtf8ControlCharactersAndNulsAreRefused) {
  // In order: a lead byte without its continuation, a surrogate encoded as UTF-8, a lone surrogate
  // escape, a raw tab in a string, a NUL where a value belongs, and a four-byte character cut
  // after three. The NUL row gives its length, 7, because the string would otherwise end at the
  // NUL.
  const std::string bad[] = {
      "{\"x\":\"\xC3\x28\"," + kTail,       "{\"x\":\"\xED\xA0\x80\"," + kTail,
      "{\"x\":\"\\uD800\"," + kTail,        "{\"x\":\"a\tb\"," + kTail,
      std::string("{\"x\":\0,", 7) + kTail, "{\"x\":\"\xF0\x9F\x98\"," + kTail,
  };
  for (const auto& line : bad) EXPECT_FALSE(parse_audit_record(line).ok());
}

TEST(HostileLines, EveryTruncationOfAValidLineIsRefused) {
  std::string line;
  write_record_json(AuditRecord{7, 8, AuditEvent::SessionStarted{"1-2", "şık ad", "10.0.0.1:9"},
                                std::string(64, 'a'), std::string(64, 'b')},
                    line);
  ASSERT_TRUE(parse_audit_record(line).ok());
  // Runs from the empty text up to the line without its last brace. Some cuts fall inside the
  // two-byte letters of the name, so broken UTF-8 is covered as well.
  for (std::size_t n = 0; n < line.size(); ++n) {
    EXPECT_FALSE(parse_audit_record(std::string_view(line).substr(0, n)).ok()) << n;
  }
}

TEST(HostileFiles, LineReaderStopsAtItsBound) {
  test::TempDir dir;
  const auto path = dir / "t.txt";
  // Lines of 64 and 65 bytes; the reader holds at most 64.
  test::write_file(path, std::string(64, 'a') + "\n" + std::string(65, 'b') + "\n");
  // The bound counts the text without its line feed: 64 bytes pass, 65 do not.
  auto reader = LineReader::open(path, 64);
  ASSERT_TRUE(reader.ok());
  std::string line;
  auto first = reader->next(line);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_EQ(line, std::string(64, 'a'));
  auto second = reader->next(line);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "line longer than 64 bytes");
}

TEST(HostileFiles, BrokenUtf8IsAnIoError) {
  test::TempDir dir;
  const auto path = dir / "t.jsonl";
  // 0xE2 starts a three-byte character, but the line feed comes after two.
  test::write_file(path, "\xE2\x82\n");
  auto cut = replay_audit_log(path);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(format_audit_error(cut.error()), "IO hatası: stream did not contain valid UTF-8");
}

TEST(HostileFiles, LinesSpanningReadBuffersAreReadWhole) {
  test::TempDir dir;
  const auto path = dir / "t.jsonl";
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  // Records of growing size put line ends at every offset of the 8 KiB buffer.
  for (std::size_t i = 0; i < 40; ++i) {
    // The reason grows by 997 characters a round, up to 19,940 at i = 20, then starts over with
    // 937 at i = 21. The longest lines therefore span at least three buffers.
    ASSERT_TRUE(
        log->append(i, AuditEvent::AuthFailed{"r", std::string(i * 997 % 20000, 'x')}).ok());
  }
  auto replay = replay_audit_log(path);
  ASSERT_TRUE(replay.ok()) << debug_string(replay.error());
  EXPECT_EQ(replay->count, 40u);
}

TEST(HostileFiles, AppendKeepsAnyNameASessionFrameCarries) {
  test::TempDir dir;
  const auto path = dir / "t.jsonl";
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  // A name as long as a whole 16 MiB session frame is written and read back.
  ASSERT_TRUE(
      log->append(2, AuditEvent::SessionStarted{"s", std::string(16 << 20, 'n'), "ip"}).ok());
  // The stored line is longer than the 16,777,216 bytes of the name, as it also holds the other
  // members and the hashes. The reader's bound for trail lines has to leave room for that, or the
  // log could write a record it cannot read back.
  auto replay = replay_audit_log(path);
  ASSERT_TRUE(replay.ok()) << debug_string(replay.error());
  EXPECT_EQ(replay->count, 1u);
}

}  // namespace
}  // namespace vesk
