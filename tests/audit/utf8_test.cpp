/*
 * Checks UTF-8 validation, decoding and the blank test on literal byte sequences. Two of the tests
 * walk a table of text and expected answer, so a new case is one more row; a row that fails prints
 * its text and the loop goes on, because the checks are EXPECT.
 */
#include "audit/src/utf8.h"

#include <gtest/gtest.h>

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
  // Split in two because a hex escape takes every hex digit after it, and 'a' is one. F0 announces
  // four bytes but only three fit, so the invalid step covers those 3 and leaves 'a' for the next.
  const Utf8Step cut = decode_utf8(
      "\xF0\x9F\x98"
      "a",
      0);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.length, 3);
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
