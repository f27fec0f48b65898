#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedRanges) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ascii", true},
      {"şifre hatalı €😀", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xEF\xBB\xBF", true},       // U+FEFF
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xFF", false},
      {"ok\xE2\x82", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, DecodesCodePointsAndMaximalSubparts) {
  EXPECT_EQ(decode_utf8("\xE2\x82\xAC", 0).code_point, U'€');
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80", 0).length, 4);
  const Utf8Step cut = decode_utf8(
      "\xF0\x9F\x98"
      "a",
      0);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.length, 3);
}

// A sequence cut off by the end is incomplete; one broken by a bad byte, or a
// byte that starts nothing, is ill formed even at the very end.
TEST(Utf8, FaultTellsIncompleteFromIllFormed) {
  struct Case {
    std::string text;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
  };
  const Case cases[] = {
      {"ab\xE2\x82", 2, std::nullopt},
      {"ab\xF0", 2, std::nullopt},
      {"ab\x80", 2, 1},
      {"ab\xE0\x80", 2, 1},
      {"\xF0\x9F\x98x", 0, 3},
      {"\xC0\xAF", 0, 1},
  };
  for (const auto& c : cases) {
    const auto fault = find_utf8_fault(c.text);
    ASSERT_TRUE(fault) << c.text;
    EXPECT_EQ(fault->valid_up_to, c.valid_up_to) << c.text;
    EXPECT_EQ(fault->error_len, c.error_len) << c.text;
  }
  EXPECT_FALSE(find_utf8_fault("şifre"));
}

TEST(Utf8, EncodesEachWidth) {
  for (const char32_t c : {U'a', U'ş', U'€', U'😀'}) {
    const std::string bytes = encode_utf8(c);
    EXPECT_EQ(bytes.size(), utf8_encoded_len(c));
    const Utf8Step step = decode_utf8(bytes, 0);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.code_point, c);
  }
}

TEST(Utf8, BlankMeansUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
       "\xE2\x81\x9F\xE3\x80\x80",
       true},
      {"\xEF\xBB\xBF", false},  // byte order mark is no white space
      {"\xE2\x80\x8B", false},  // zero width space neither
      {" x ", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << text;
}

}  // namespace
}  // namespace vesk
