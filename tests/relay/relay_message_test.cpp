/*
 * Pins down the body format of relay messages by comparing encoder output with bytes built by hand
 * and decoding them back. A body is a four-byte variant index followed by the fields; integers are
 * eight bytes, low byte first, and a text is its byte count followed by its UTF-8 bytes. Further
 * tests fix the error texts for damaged bodies, the debug form that client errors quote, and how a
 * host id is derived from a fingerprint.
 */
#include "relay/src/lib/relay_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using M = RelayMessage;

// Low byte first: 7 becomes a 7 and seven zeros.
Bytes u64le(std::uint64_t v) {
  Bytes out;
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// On failure the test is marked failed and empty bytes are returned, so the caller's comparison
// still runs.
Bytes encode(const RelayMessage& m) {
  auto body = encode_relay_message(m);
  EXPECT_TRUE(body.ok()) << body.error().message();
  return body.ok() ? *body : Bytes{};
}

// Eight different bytes, so a swapped byte order shows at once.
constexpr std::uint64_t kHostId = 0x0102030405060708;

TEST(RelayMessageWorkedExamples, SessionReadyAndRegisterBodies) {
  // Frame bodies of the two worked examples; the length prefix is tested with the framing.
  EXPECT_EQ(encode(M{M::SessionReady{5}}), (Bytes{0x03, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(
      encode(M{M::Register{kHostId, ""}}),
      (Bytes{0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
}

struct Layout {
  const char* name;
  RelayMessage message;
  Bytes body;
};

TEST(RelayMessageLayout, EveryVariantEncodesAndDecodesByteExact) {
  // The register body is 4 + 8 + 8 + 7 = 27 bytes. Counts are in bytes and not characters: the two
  // letters of the "zividav to" token count as 4.
  const std::vector<Layout> cases = {
      {"register", M{M::Register{kHostId, "anahtar"}},
       concat({{0, 0, 0, 0}, u64le(kHostId), u64le(7), text("anahtar")})},
      {"registered", M{M::Registered{}}, {1, 0, 0, 0}},
      {"zividav to", M{M::ZividavTo{UINT64_MAX, "çğ"}},
       concat({{2, 0, 0, 0}, u64le(UINT64_MAX), u64le(4), text("çğ")})},
      {"session ready", M{M::SessionReady{0x1122334455667788}},
       concat({{3, 0, 0, 0}, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}})},
      {"host not found", M{M::HostNotFound{}}, {4, 0, 0, 0}},
      {"rejected", M{M::Rejected{"dolu"}}, concat({{5, 0, 0, 0}, u64le(4), text("dolu")})},
      {"rejected empty", M{M::Rejected{""}}, concat({{5, 0, 0, 0}, u64le(0)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = encode(c.message);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(body.capacity(), body.size()) << "sized once, exactly";
    auto back = decode_relay_message(body);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(RelayMessageLayout, BytesAfterTheMessageAreIgnored) {
  // 12 bytes of message and 3 more; the decoder stops after the session id and reports no error.
  const Bytes body = concat({encode(M{M::SessionReady{9}}), {0xAA, 0xBB, 0xCC}});
  auto decoded = decode_relay_message(body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, (M{M::SessionReady{9}}));
}

// 0xFF never occurs in UTF-8, and the two letters before it put the error at index 2. The three
// variants that carry text are covered.
TEST(RelayMessageEncode, RefusesTextThatIsNotUtf8) {
  const std::string broken = "ab\xFF";
  for (const auto& m :
       {M{M::Register{1, broken}}, M{M::ZividavTo{1, broken}}, M{M::Rejected{broken}}}) {
    auto body = encode_relay_message(m);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(),
              "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2");
  }
}

struct DecodeFailure {
  const char* name;
  Bytes body;
  std::string error;
};

TEST(RelayMessageDecode, FailuresCarryTheDecoderTexts) {
  const std::string eof = "io error: unexpected end of file";
  // A cut fixed-size field gives the end-of-file text, while a text count above the remaining
  // bytes gives "io error: " with nothing after it. With UINT64_MAX as the count, a bounds check
  // that added it to a position would wrap. Positions in the UTF-8 errors count from the start of
  // the text: the token begins at byte 20 of the body, yet the index is 0.
  const std::vector<DecodeFailure> cases = {
      {"empty body", {}, eof},
      {"index cut", {3, 0, 0}, eof},
      {"index 6", {6, 0, 0, 0}, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"index max",
       {0xFF, 0xFF, 0xFF, 0xFF},
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 6"},
      {"host id cut", {0, 0, 0, 0, 8, 7, 6, 5}, eof},
      {"token count missing", concat({{2, 0, 0, 0}, u64le(kHostId)}), eof},
      {"token longer than body", concat({{0, 0, 0, 0}, u64le(kHostId), u64le(5), text("abc")}),
       "io error: "},
      {"token not utf8", concat({{0, 0, 0, 0}, u64le(kHostId), u64le(2), {0xC3, 0x28}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"token ends inside a character", concat({{2, 0, 0, 0}, u64le(kHostId), u64le(1), {0xC3}}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"session id cut", {3, 0, 0, 0, 5, 0, 0}, eof},
      {"reason count cut", {5, 0, 0, 0, 4, 0}, eof},
      {"reason longer than body", concat({{5, 0, 0, 0}, u64le(UINT64_MAX)}), "io error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_relay_message(c.body);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

struct DebugForm {
  RelayMessage message;
  std::string text;
};

TEST(RelayMessageDebug, NamesFieldsAndEscapesTexts) {
  const std::vector<DebugForm> cases = {
      {M{M::Registered{}}, "Registered"},
      {M{M::HostNotFound{}}, "HostNotFound"},
      {M{M::SessionReady{5}}, "SessionReady { session_id: 5 }"},
      {M{M::Register{kHostId, "k"}}, "Register { host_id: 72623859790382856, token: \"k\" }"},
      {M{M::ZividavTo{0, ""}}, "ZividavTo { host_id: 0, token: \"\" }"},
      {M{M::Rejected{"çok \"dolu\" \\ şimdi"}},
       "Rejected { reason: \"çok \\\"dolu\\\" \\\\ şimdi\" }"},
      {M{M::Rejected{std::string("a\nb\rc\td\0e", 9)}},
       "Rejected { reason: \"a\\nb\\rc\\td\\0e\" }"},
      {M{M::Rejected{"\x1b[1m\x7f\xc2\x85"}}, "Rejected { reason: \"\\u{1b}[1m\\u{7f}\\u{85}\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_message_debug(c.message), c.text);
    std::ostringstream streamed;
    streamed << c.message;
    EXPECT_EQ(streamed.str(), c.text);
  }
}

TEST(RelayHostId, FirstEightBytesOfTheCodeBigEndian) {
  auto code = parse_hex32("0102030405060708" + std::string(48, 'f'));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(host_id_from_fingerprint(*code), kHostId);
  // The id is taken from the code high byte first but encoded low byte first, so the eight bytes
  // after the four-byte index appear reversed.
  const Bytes on_the_wire = encode(M{M::Register{host_id_from_fingerprint(*code), ""}});
  EXPECT_EQ(Bytes(on_the_wire.begin() + 4, on_the_wire.begin() + 12),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));

  Fingerprint high{};
  high.fill(0xFF);
  // With the top bit set, a sign-extending conversion or a shift done in 32 bits would give a
  // different id.
  high[0] = 0x80;
  EXPECT_EQ(host_id_from_fingerprint(high), 0x80FFFFFFFFFFFFFF);
}

}  // namespace
}  // namespace vesk
