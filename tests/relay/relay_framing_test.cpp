/*
 * Checks how relay messages travel over a byte stream: a four-byte length, then the encoded body.
 * Tests either write messages into a MemoryPipe and look at the recorded writes, or push raw bytes
 * into it and let the reader take them. The reader enforces a size limit before it touches the
 * body, and errors of the stream and of the decoder reach the caller with their own texts.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "relay/src/lib/relay_client.h"
#include "tests/support/memory_stream.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using M = RelayMessage;
using test::MemoryPipe;
using test::run_to_completion;

// High byte first: 12 becomes 0, 0, 0, 12. The integers inside a body run the other way, low byte
// first.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A Rejected body of exactly `size` bytes (12 bytes of index and count).
Bytes rejected_body(std::uint32_t size) {
  // size must be at least 12, or the unsigned subtraction wraps. For 65536 the text is 65524 bytes
  // long.
  auto body = encode_relay_message(M{M::Rejected{std::string(size - 12, 'x')}});
  EXPECT_TRUE(body.ok());
  return *body;
}

class RelayFramingTest : public ::testing::Test {
 protected:
  Result<RelayMessage> read_one() {
    return run_to_completion(io_, read_relay_message(pipe_.reader()));
  }
  Status write_one(const RelayMessage& m) {
    return run_to_completion(io_, write_relay_message(pipe_.writer(), m));
  }

  // Declared before pipe_, whose initializer takes the executor from it.
  asio::io_context io_;
  MemoryPipe pipe_{io_.get_executor()};
};

TEST_F(RelayFramingTest, WorkedExampleFramesAreLengthThenBodyInTwoWrites) {
  ASSERT_TRUE(write_one(M{M::SessionReady{5}}).ok());
  ASSERT_TRUE(write_one(M{M::Register{0x0102030405060708, ""}}).ok());
  ASSERT_EQ(pipe_.writes().size(), 4u);
  EXPECT_EQ(pipe_.writes()[0], be32(12));
  // Two frames of 16 and 24 bytes. The second length, 0x14, is 20: 4 for the index, 8 for the host
  // id and 8 for the zero text count.
  EXPECT_EQ(
      pipe_.written_bytes(),
      (Bytes{0x00, 0x00, 0x00, 0x0c, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05,
             0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  for (const auto& expected : {M{M::SessionReady{5}}, M{M::Register{0x0102030405060708, ""}}}) {
    auto got = read_one();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(RelayFramingTest, BodyOfTheLimitIsReadWhileOneMoreFailsBeforeTheBody) {
  const Bytes at_limit = rejected_body(MAX_RELAY_MESSAGE_LEN);
  pipe_.push(be32(MAX_RELAY_MESSAGE_LEN));
  pipe_.push(at_limit);
  auto got = read_one();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::get<M::Rejected>(got->value).reason.size(), MAX_RELAY_MESSAGE_LEN - 12);

  const std::size_t read_before = pipe_.bytes_read();
  pipe_.push(be32(MAX_RELAY_MESSAGE_LEN + 1));
  // The oversized body really is in the pipe, so a reader that touched it would show in
  // bytes_read.
  pipe_.push(rejected_body(MAX_RELAY_MESSAGE_LEN + 1));
  auto refused = read_one();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "relay mesajı çok büyük: 65537");
  EXPECT_EQ(pipe_.bytes_read(), read_before + 4) << "no body byte may be read";
}

// The limit binds the reader alone: 65536 bytes of text plus 12 make a body of 65548, which the
// writer still sends.
TEST_F(RelayFramingTest, WriterSendsBodiesAboveTheReadersLimit) {
  ASSERT_TRUE(write_one(M{M::Rejected{std::string(MAX_RELAY_MESSAGE_LEN, 'y')}}).ok());
  EXPECT_EQ(pipe_.writes()[0], be32(MAX_RELAY_MESSAGE_LEN + 12));
}

// A zero length is not refused by itself: the empty body goes to the decoder, which misses the
// four index bytes.
TEST_F(RelayFramingTest, EmptyBodyReadsNothingAndFailsToDecode) {
  pipe_.push(be32(0));
  pipe_.finish();
  auto got = read_one();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "io error: unexpected end of file");
  EXPECT_EQ(pipe_.bytes_read(), 4u);
}

struct StreamFailure {
  const char* name;
  Bytes pushed;
};

// The last read case announces 12 body bytes and delivers 5. finish ends the stream, so the reader
// meets an end instead of waiting for the rest.
TEST(RelayFramingStream, StreamErrorsPassUpUnchanged) {
  const std::vector<StreamFailure> cases = {
      {"nothing", {}},
      {"header cut", {0, 0}},
      {"body cut", {0, 0, 0, 12, 3, 0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryPipe pipe(io.get_executor());
    pipe.push(c.pushed);
    pipe.finish();
    auto got = run_to_completion(io, read_relay_message(pipe.reader()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), MemoryPipe::kEndedEarly);
  }

  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  pipe.fail_writes("akış durduruldu");
  Status sent = run_to_completion(io, write_relay_message(pipe.writer(), M{M::Registered{}}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "akış durduruldu");
}

TEST_F(RelayFramingTest, UndecodableBodyGivesTheDecodeError) {
  pipe_.push(be32(4));
  // Index 6 is one past the last variant. The body arrives complete, so the error comes from
  // decoding and not from the stream.
  pipe_.push(Bytes{6, 0, 0, 0});
  auto got = read_one();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

}  // namespace
}  // namespace vesk
