/*
 * Checks small text helpers against literal results: completing a typed address with a port,
 * trimming Unicode blanks, shortening a code to its two ends and masking a secret.
 */
#include "app/src/main/text_input.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(WithDefaultPort, AddsThePortOnlyWhenNoColonWasTyped) {
  struct Case {
    const char* typed;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.1.42", "192.168.1.42:7878"},
      {"  10.0.0.5:9000 \t", "10.0.0.5:9000"},
      {"host:1", "host:1"},
      {"", ":7878"},
      {"\u00a0192.168.1.42\u3000", "192.168.1.42:7878"},  // Unicode blanks are trimmed too
      {"[::1]:7878", "[::1]:7878"},
      {"::1", "::1"},
  };
  // "::1" has colons of its own, so it comes back without the port, while empty input still gives
  // ":7878".
  for (const Case& c : cases) EXPECT_EQ(with_default_port(c.typed, 7878), c.expected) << c.typed;
}

TEST(TrimUnicodeSpace, KeepsInnerBlanksAndNonBlankMultibyteText) {
  EXPECT_EQ(trim_unicode_space(" \n şifre 1 \u2028"), "şifre 1");
  EXPECT_EQ(trim_unicode_space("\u2003"), "");
  EXPECT_EQ(trim_unicode_space("ğ"), "ğ");
}

TEST(ShortenedCode, JoinsBothEndsWithAnEllipsis) {
  const std::string code = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(shortened_code(code, 8), "01234567…89abcdef");
  EXPECT_EQ(shortened_code(code, 6), "012345…abcdef");
  // Three characters are fewer than the two ends of eight together, so the text comes back whole,
  // without an ellipsis.
  EXPECT_EQ(shortened_code("abc", 8), "abc");
}

TEST(MaskedText, OneBulletPerCharacter) {
  EXPECT_EQ(masked_text(""), "");
  EXPECT_EQ(masked_text("ab1"), "•••");
  EXPECT_EQ(masked_text("çş🔒"), "•••");  // characters, not bytes
}

}  // namespace
}  // namespace vesk
