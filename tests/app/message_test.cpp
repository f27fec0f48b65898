/*
 * Checks encode_message and decode_message against each other and against bodies written out by
 * hand. Good messages go through encode_ok to bytes and back through decode_message, and the
 * result must equal the message that went in. Broken bodies are put together from hex, u64le, text
 * and concat, and decode_error turns the outcome into a string that is compared whole. Two more
 * parts check that the encoder refuses values it cannot write, and that a claimed list length does
 * not decide how much memory is reserved. The tests share constant tables and helpers but no
 * changing state, so they can run in any order.
 */
#include "app/src/protocol/message.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tests/app/allocation_probe.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "00 0a · ff" -> {0x00, 0x0a, 0xff}; blanks and middle dots are separators.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the high half of a byte until its low half comes; -1 means none is waiting. For "0a" it
  // becomes 0, then 10 arrives and 0 << 4 | 10 gives 0x0a.
  int pending = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    // Whatever is not a lowercase hex digit is skipped, including both UTF-8 bytes of the middle
    // dot. Capital A to F are skipped as well, so the tables must use small letters. A single
    // digit left at the end adds no byte.
    if (v < 0) continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Eight bytes, least significant first, as the body holds string, byte vector and list counts:
// u64le(5) is 05 followed by seven zeros. A count written apart from its content lets a case claim
// more than it sends.
Bytes u64le(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// The bare bytes of the text, with no count in front; callers put u64le before it.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Message input(InputEvent::Key key) { return Message{Message::Input{InputEvent{std::move(key)}}}; }

// A failed encoding is reported without ending the test, and the empty body returned then makes
// the caller's comparison or decode fail too.
Bytes encode_ok(const Message& m) {
  auto r = encode_message(m);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Bytes{};
}

// Success becomes the marker "<decoded>", which equals none of the expected errors, so a body that
// should fail but decodes shows up as a plain mismatch.
std::string decode_error(const Bytes& body) {
  auto r = decode_message(body);
  if (r.ok()) return "<decoded>";
  return r.error().message();
}

// ---- worked examples (frame header stripped: the body is what the codec sees) ----

struct Example {
  const char* name;
  Message message;
  // The whole frame, starting with a four-byte length, high byte first, that does not count
  // itself. Hello has 00 00 00 14, or 20: index 4, version 2, role 4, name count 8 and the two
  // letters. Numbers inside the body run low byte first.
  const char* frame_hex;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for each test that loops over it.
const std::vector<Example>& examples() {
  static const std::vector<Example> kExamples = {
      {"Hello", Message{Message::Hello{1, Role::Viewer, "PC"}},
       "00 00 00 14 · 00 00 00 00 · 01 00 · 01 00 00 00 · 02 00 00 00 00 00 00 00 · 50 43"},
      {"AuthResultTamam", Message{Message::AuthResult{true, "tamam"}},
       "00 00 00 12 · 02 00 00 00 · 01 · 05 00 00 00 00 00 00 00 · 74 61 6d 61 6d"},
      {"NamedF5Pressed", input({NamedKey::function(5), true}),
       "00 00 00 12 · 06 00 00 00 · 03 00 00 00 · 01 00 00 00 · 13 00 00 00 · 05 · 01"},
      {"CharUmlautReleased", input({U'ü', false}),
       "00 00 00 0f · 06 00 00 00 · 03 00 00 00 · 00 00 00 00 · c3 bc · 00"},
      {"MouseMove", Message{Message::Input{InputEvent{InputEvent::MouseMove{0.5f, 0.25f}}}},
       "00 00 00 10 · 06 00 00 00 · 00 00 00 00 · 00 00 00 3f · 00 00 80 3e"},
  };
  return kExamples;
}

TEST(MessageWorkedExamples, EncodeToTheExactBodyAndDecodeBack) {
  for (const auto& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const Bytes frame = hex(ex.frame_hex);
    const Bytes body(frame.begin() + 4, frame.end());
    // Compares just the lowest length byte, which is enough while each example body stays under
    // 256 bytes. A longer example would need all four bytes put together here.
    ASSERT_EQ(frame[3], body.size()) << "example's own length field";
    EXPECT_EQ(encode_ok(ex.message), body);
    auto decoded = decode_message(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, ex.message);
  }
}

TEST(MessageWorkedExamples, EveryTruncationFailsCleanly) {
  for (const auto& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const Bytes frame = hex(ex.frame_hex);
    const Bytes body(frame.begin() + 4, frame.end());
    // Runs from the empty prefix to one byte short of the body; the full length is left out
    // because it decodes. The span ends at len, so the decoder is told of no bytes beyond the cut.
    for (std::size_t len = 0; len < body.size(); ++len) {
      EXPECT_FALSE(decode_message(std::span(body.data(), len)).ok()) << "prefix " << len;
    }
  }
}

// ---- round trips of every variant ----

TEST(MessageRoundTrip, EveryVariantSurvivesEncodeDecode) {
  // Chosen for the edges as well as the variants: an empty list and an empty name, a cursor
  // present and absent, the largest 64-bit number, text outside ASCII, and function keys 0 and 255
  // at both ends of their one-byte number. A new message variant needs a row here.
  const std::vector<Message> messages = {
      Message{Message::Hello{7, Role::Host, "çalışma-masası"}},
      Message{Message::Auth{"123456"}},
      Message{Message::AuthResult{false, "şifre hatalı"}},
      Message{Message::MonitorList{{{1, "DP-1", 2560, 1440, true}, {2, "", 1, 1, false}}}},
      Message{Message::MonitorList{}},
      Message{Message::SelectMonitor{0xDEADBEEF}},
      Message{Message::VideoFrame{1, 1920, 1080, VideoFormat::Av1, {0, 1, 2, 255}, std::nullopt}},
      Message{Message::VideoFrame{0, 0, 0, VideoFormat::Hevc, {}, std::pair{0.25f, -3.5f}}},
      Message{Message::Input{InputEvent{InputEvent::MouseButton{Button::Middle, true}}}},
      Message{Message::Input{InputEvent{InputEvent::Scroll{-1.0f, 120.0f}}}},
      Message{Message::Input{InputEvent{InputEvent::Text{"merhaba 👋"}}}},
      input({NamedKey{NamedKeyCode::CapsLock, 0}, true}),
      input({NamedKey::function(0), false}),
      input({NamedKey::function(255), true}),
      Message{Message::Spare7{"x"}},
      Message{Message::Spare8{std::numeric_limits<std::uint64_t>::max()}},
      Message{Message::Spare9{0}},
      Message{Message::Bye{}},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.value.index());
    const Bytes body = encode_ok(m);
    auto decoded = decode_message(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, m);
  }
}

TEST(MessageRoundTrip, CharKeysOfEveryWidth) {
  // UTF-8 lengths of 1, 1, 2, 3, 4 and 4 bytes. A char has no count in front, so its first byte
  // must tell the decoder how many follow. U+0000 is an ordinary one-byte char, and U+10FFFF is
  // the highest code point there is.
  for (char32_t c : {U'a', U'\0', U'ü', U'€', U'😀', char32_t{0x10FFFF}}) {
    const Message m = input({c, true});
    const Bytes body = encode_ok(m);
    auto decoded = decode_message(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, m) << static_cast<std::uint32_t>(c);
  }
}

TEST(MessageLayout, VariantIndexAndFieldOrder) {
  EXPECT_EQ(encode_ok(Message{Message::Bye{}}), hex("0a 00 00 00"));
  EXPECT_EQ(encode_ok(Message{Message::Spare8{0x0102030405060708}}),
            hex("08 00 00 00 · 08 07 06 05 04 03 02 01"));
  // One monitor: a 64-bit count of 1, the id, a 64-bit name length with 41 for "A", then width,
  // height and the flag. 640 is 0x0280, hence 80 02 00 00, and 480 is 0x01e0, hence e0 01 00 00.
  EXPECT_EQ(encode_ok(Message{Message::MonitorList{{{3, "A", 640, 480, true}}}}),
            hex("03 00 00 00 · 01 00 00 00 00 00 00 00 · 03 00 00 00 · 01 00 00 00 00 00 00 00 41 ·"
                "80 02 00 00 · e0 01 00 00 · 01"));
  EXPECT_EQ(
      encode_ok(Message{Message::Input{InputEvent{InputEvent::MouseButton{Button::Right, false}}}}),
      hex("06 00 00 00 · 01 00 00 00 · 01 00 00 00 · 00"));
  // Only the F key carries a number byte. Here the pressed flag follows index 0d directly, and the
  // 0 in NamedKey is not written.
  EXPECT_EQ(encode_ok(input({NamedKey{NamedKeyCode::ArrowRight, 0}, true})),
            hex("06 00 00 00 · 03 00 00 00 · 01 00 00 00 · 0d 00 00 00 · 01"));
}

TEST(MessageLayout, VideoFrameCursorTag) {
  Message::VideoFrame frame{9, 2, 3, VideoFormat::H264, {0xAB}, std::nullopt};
  const Bytes without = encode_ok(Message{frame});
  EXPECT_EQ(without, hex("05 00 00 00 · 09 00 00 00 · 02 00 00 00 · 03 00 00 00 · 00 00 00 00 ·"
                         "01 00 00 00 00 00 00 00 ab · 00"));
  frame.cursor = std::pair{0.5f, 0.25f};
  const Bytes with = encode_ok(Message{frame});
  // Everything before the tag must be the same with and without a cursor; the last byte of the
  // shorter body is the tag 00 and is left out on both sides.
  EXPECT_EQ(Bytes(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(without.size() - 1)),
            Bytes(without.begin(), without.end() - 1));
  // Nine bytes: the tag 01, then two four-byte floats, 0.5 as 3f000000 and 0.25 as 3e800000, each
  // low byte first.
  EXPECT_EQ(Bytes(with.end() - 9, with.end()), hex("01 · 00 00 00 3f · 00 00 80 3e"));
}

// ---- decoding rules that are not plain round trips ----

TEST(MessageDecode, TrailingBytesAreIgnored) {
  // Decoding stops after the last field, so a body may be too long but not too short, as the
  // truncation test shows. Equality with the plain message proves the extra bytes leak into no
  // field.
  const Bytes body = concat({encode_ok(Message{Message::Auth{"pw"}}), hex("ff ff ff")});
  auto decoded = decode_message(body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, Message{Message::Auth{"pw"}});
}

TEST(MessageDecode, HelloWithRoleHostDecodes) {
  auto decoded = decode_message(hex("00 00 00 00 · 01 00 · 00 00 00 00 · 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, (Message{Message::Hello{1, Role::Host, ""}}));
}

TEST(MessageDecode, NamedKeyFTakesAnyNumberByte) {
  auto decoded =
      decode_message(hex("06 00 00 00 · 03 00 00 00 · 01 00 00 00 · 13 00 00 00 · 00 · 00"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, input({NamedKey::function(0), false}));
}

TEST(MessageDecode, EveryFloatBitPatternIsAccepted) {
  // A NaN with payload bits, minus infinity, the smallest subnormal and minus zero. They are
  // compared as bits below, because a NaN equals nothing, itself included, and minus zero equals
  // plus zero.
  for (std::uint32_t bits : {0x7FC00001u, 0xFF800000u, 0x00000001u, 0x80000000u}) {
    Bytes body = hex("06 00 00 00 · 02 00 00 00");
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 4; ++k) body.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    auto decoded = decode_message(body);
    ASSERT_TRUE(decoded.ok());
    const auto& scroll =
        std::get<InputEvent::Scroll>(std::get<Message::Input>(decoded->value).event.event);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scroll.dx), bits);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scroll.dy), bits);
  }
}

struct DecodeFailure {
  const char* name;
  Bytes body;
  std::string error;
};

// Here count is the number of variants, one past the highest index: out_of_range(11, 11) ends in
// "0 <= i < 11". The index is 64 bits wide so that 0xFFFFFFFF prints as 4294967295 and not as a
// negative number.
std::string out_of_range(std::uint64_t index, int count) {
  return "invalid value: integer `" + std::to_string(index) +
         "`, expected variant index 0 <= i < " + std::to_string(count);
}

// The start of an Input message holding a key event. Cases append the key kind and what follows,
// so a failure comes from the appended part.
const Bytes kInputKey = hex("06 00 00 00 · 03 00 00 00");
const Bytes kAuth = hex("01 00 00 00");

// Takes the count from the bytes themselves, so the string is complete and the decoder gets as far
// as the UTF-8 check instead of running out of input.
Bytes auth_with(const Bytes& string_bytes) {
  return concat({kAuth, u64le(string_bytes.size()), string_bytes});
}

TEST(MessageDecode, FailuresCarryTheDecoderTexts) {
  const std::string eof = "io error: unexpected end of file";
  const std::string utf8 = "string is not valid utf8: ";
  // Near neighbours differ in their text. A count cut short gives the end-of-file error, while a
  // count larger than the text left gives a bare "io error: ". A missing char is end of file, but
  // one cut after e2 82 is not valid. UTF-8 positions count from the start of the string: in c3 bc
  // e2 82 41 the fault is at index 2, with 2 good bytes before the break.
  const std::vector<DecodeFailure> cases = {
      // Enumeration indexes.
      {"message index 11", hex("0b 00 00 00"), out_of_range(11, 11)},
      {"message index max", hex("ff ff ff ff"), out_of_range(0xFFFFFFFF, 11)},
      {"role 2", hex("00 00 00 00 · 01 00 · 02 00 00 00"), out_of_range(2, 2)},
      {"input event 5", hex("06 00 00 00 · 05 00 00 00"), out_of_range(5, 5)},
      {"key 2", concat({kInputKey, hex("02 00 00 00")}), out_of_range(2, 2)},
      {"named key 20", concat({kInputKey, hex("01 00 00 00 · 14 00 00 00")}), out_of_range(20, 20)},
      {"button 3", hex("06 00 00 00 · 01 00 00 00 · 03 00 00 00"), out_of_range(3, 3)},
      {"video format 3", hex("05 00 00 00 · 00000000 00000000 00000000 · 03 00 00 00"),
       out_of_range(3, 3)},
      // Short input.
      {"empty body", {}, eof},
      {"index cut", hex("00 00"), eof},
      {"hello version cut", hex("00 00 00 00 · 01"), eof},
      {"string count cut", concat({kAuth, hex("05 00 00")}), eof},
      {"bool missing", hex("02 00 00 00"), eof},
      {"named F number missing", concat({kInputKey, hex("01 00 00 00 · 13 00 00 00")}), eof},
      {"char missing", concat({kInputKey, hex("00 00 00 00")}), eof},
      {"byte vector longer than input",
       concat(
           {hex("05 00 00 00 · 00000000 00000000 00000000 · 00 00 00 00"), u64le(5), hex("01 02")}),
       eof},
      {"byte vector huge count",
       concat({hex("05 00 00 00 · 00000000 00000000 00000000 · 00 00 00 00"), u64le(~0ull)}), eof},
      {"monitor list huge count", concat({hex("03 00 00 00"), u64le(1ull << 62)}), eof},
      {"monitor list count beyond records",
       concat({hex("03 00 00 00"), u64le(2), hex("01 00 00 00"), u64le(0),
               hex("01000000 01000000 01")}),
       eof},
      // Strings.
      {"string longer than input", concat({kAuth, u64le(10), text("abc")}), "io error: "},
      {"string huge count", concat({kAuth, u64le(~0ull)}), "io error: "},
      {"stray continuation", auth_with(hex("61 62 ff")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong two-byte", auth_with(hex("c0 80")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", auth_with(hex("61 e0 80 80")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 1"},
      {"surrogate", auth_with(hex("ed a0 80")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", auth_with(hex("f4 90 80 80")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"three-byte broken third", auth_with(hex("c3 bc e2 82 41")),
       utf8 + "invalid utf-8 sequence of 2 bytes from index 2"},
      {"four-byte broken fourth", auth_with(hex("f0 9f 98 41")),
       utf8 + "invalid utf-8 sequence of 3 bytes from index 0"},
      {"truncated at end", auth_with(hex("61 e2 82")),
       utf8 + "incomplete utf-8 byte sequence from index 1"},
      {"lone lead at end", auth_with(hex("f0")),
       utf8 + "incomplete utf-8 byte sequence from index 0"},
      {"device name invalid",
       concat({hex("00 00 00 00 · 01 00 · 01 00 00 00"), u64le(1), hex("fe")}),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      // bool and Option.
      {"bool 2", hex("02 00 00 00 · 02"),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool 255", hex("06 00 00 00 · 01 00 00 00 · 00 00 00 00 · ff"),
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"option tag 2",
       concat({hex("05 00 00 00 · 00000000 00000000 00000000 · 00 00 00 00"), u64le(0), hex("02")}),
       "tag for enum is not valid, found 2"},
      // Chars.
      {"char continuation first", concat({kInputKey, hex("00 00 00 00 · 80 · 01")}),
       "char is not valid"},
      {"char c1 lead", concat({kInputKey, hex("00 00 00 00 · c1 81 · 01")}), "char is not valid"},
      {"char f5 lead", concat({kInputKey, hex("00 00 00 00 · f5 80 80 80")}), "char is not valid"},
      {"char cut short", concat({kInputKey, hex("00 00 00 00 · e2 82")}), "char is not valid"},
      {"char surrogate", concat({kInputKey, hex("00 00 00 00 · ed b0 80 · 01")}),
       "char is not valid"},
      {"char bad continuation", concat({kInputKey, hex("00 00 00 00 · c3 41 · 01")}),
       "char is not valid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.body), c.error) << c.name;
  }
}

// ---- values with no encoding ----

TEST(MessageDecode, MonitorCountReservesNoMoreThanTheBytesLeftCanHold) {
  // One record with an empty name: the smallest there is (21 bytes).
  const Bytes record = hex("07 00 00 00 · 00 00 00 00 00 00 00 00 · 80 07 00 00 · 38 04 00 00 · 01");
  struct Case {
    const char* name;
    Bytes body;
  };
  // Each claimed count is larger than what the bytes can hold. Two whole records are 42 bytes, and
  // 42 / 21 leaves room for two entries, which is where the bound of 2 * sizeof(MonitorInfo) comes
  // from.
  const std::vector<Case> cases = {
      {"largest count, no record", concat({hex("03 00 00 00"), u64le(~0ull)})},
      {"a million records claimed, two sent", concat({hex("03 00 00 00"), u64le(1 << 20), record, record})},
      {"fifty thousand claimed, one cut short",
       concat({hex("03 00 00 00"), u64le(50'000), record, Bytes(record.begin(), record.end() - 1)})},
  };
  for (const auto& c : cases) {
    // Made afresh for each case, after the table of bodies is built, so the reading is about the
    // decode and not about preparing its input.
    test::LargestAllocation probe;
    auto decoded = decode_message(c.body);
    EXPECT_FALSE(decoded.ok()) << c.name;
    // Room for the records the body could still hold, never the claimed count.
    EXPECT_LE(probe.bytes(), 2 * sizeof(MonitorInfo)) << c.name;
  }

  // A count the records fill decodes as before.
  auto two = decode_message(concat({hex("03 00 00 00"), u64le(2), record, record}));
  ASSERT_TRUE(two.ok()) << two.error().message();
  const auto* list = std::get_if<Message::MonitorList>(&two->value);
  ASSERT_NE(list, nullptr);
  // Must stop the test on a mismatch, since the next line reads element 1. The record's 80 07 is
  // 0x0780, or 1920, and 38 04 is 0x0438, or 1080.
  ASSERT_EQ(list->monitors.size(), 2u);
  EXPECT_EQ(list->monitors[1], (MonitorInfo{7, "", 1920, 1080, true}));
}

TEST(MessageEncode, RefusesValuesWithoutAnEncoding) {
  struct Case {
    const char* name;
    Message message;
    std::string error;
  };
  // The first surrogate and the first value past U+10FFFF mark the edges of what a char may be.
  // Bad strings give the same texts as in decoding, with the index counted within the string, so
  // "a\xff" fails at index 1.
  const std::vector<Case> cases = {
      {"surrogate char", input({char32_t{0xD800}, true}), "char is not valid"},
      {"char above U+10FFFF", input({char32_t{0x110000}, true}), "char is not valid"},
      {"device name not UTF-8", Message{Message::Hello{1, Role::Viewer, "a\xff"}},
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"monitor name not UTF-8", Message{Message::MonitorList{{{1, "\xe2\x82", 1, 1, true}}}},
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = encode_message(c.message);
    // Ends the whole test at the first value that encodes, because error() below is only
    // meaningful on a failure.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// ---- the decoding position shared with the relay decoder ----

TEST(WireReader, DecodeStringAdvancesPastTheText) {
  const Bytes body = concat({u64le(2), text("ab"), u64le(0), hex("7f")});
  WireReader in(body);
  auto first = decode_string(in);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "ab");
  auto second = decode_string(in);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "");
  // 8 bytes of count, 2 of text and 8 of the zero count make 18. An empty string still moves the
  // reader past its count, and the lone 7f remains.
  EXPECT_EQ(in.position(), 18u);
  EXPECT_EQ(in.remaining(), 1u);
  // One byte is left where a count needs eight, so the reader fails on the count itself, with the
  // end-of-file text.
  EXPECT_EQ(decode_string(in).error().message(), "io error: unexpected end of file");
}

}  // namespace
}  // namespace vesk
