/*
 * Checks read_frame and write_frame over an in-memory pipe: a four-byte big-endian length, then
 * the encoded message. Tests either write messages and read them back, or push raw bytes to reach
 * states the writer would not produce, such as split headers, oversized lengths and streams that
 * end early. The coroutines run on an io_context driven by the test's own thread, so a test can
 * stop between arrivals and see whether a read is still waiting.
 */
#include "app/src/protocol/framing.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/allocation_probe.h"
#include "tests/support/memory_stream.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::MemoryPipe;
using test::run_to_completion;

// Most significant byte first: 20 becomes 0, 0, 0, 20. The integers inside a body run the other
// way, least significant byte first.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

class FramingTest : public ::testing::Test {
 protected:
  Result<Message> read_one() { return run_to_completion(io_, read_frame(pipe_.reader())); }
  Status write_one(const Message& m) {
    return run_to_completion(io_, write_frame(pipe_.writer(), m));
  }

  asio::io_context io_;
  MemoryPipe pipe_{io_.get_executor()};
};

TEST_F(FramingTest, WritesLengthThenBodyAsTwoWrites) {
  ASSERT_TRUE(write_one(Message{Message::Hello{1, Role::Viewer, "PC"}}).ok());
  ASSERT_EQ(pipe_.writes().size(), 2u);
  // The body is 4 bytes of variant index, 2 of version, 4 of role, 8 of string length and 2 of
  // text, 20 together.
  EXPECT_EQ(pipe_.writes()[0], be32(20));
  EXPECT_EQ(pipe_.writes()[1],
            (Bytes{0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x43}));
}

TEST_F(FramingTest, FramesFollowEachOtherAndReadBackInOrder) {
  const std::vector<Message> sent = {
      Message{Message::Hello{1, Role::Viewer, "PC"}},
      Message{Message::Auth{"123456"}},
      Message{Message::Bye{}},
      Message{Message::Input{InputEvent{InputEvent::Text{"ğüşiöç"}}}},
  };
  for (const auto& m : sent) ASSERT_TRUE(write_one(m).ok());
  for (const auto& m : sent) {
    auto got = read_one();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, m);
  }
  // Equal totals show that the reader neither left bytes behind nor needed more than were written.
  EXPECT_EQ(pipe_.bytes_read(), pipe_.written_bytes().size());
}

TEST_F(FramingTest, ReaderWaitsForBytesThatArriveLater) {
  std::optional<Result<Message>> got;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { got.emplace(co_await read_frame(pipe_.reader())); },
      asio::detached);
  io_.poll();
  EXPECT_FALSE(got.has_value());
  // An Auth by hand: variant index 1 in four bytes, text length 2 in eight, then the text, 14
  // bytes in all.
  const Bytes body = {0x01, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'p', 'w'};
  const Bytes header = be32(static_cast<std::uint32_t>(body.size()));
  // The cuts fall inside both parts, 3 + 1 bytes of header and 5 + 9 of body, so a reader that
  // took a short read for a whole part would fail here.
  pipe_.push(std::span(header).first(3));
  io_.poll();
  pipe_.push(std::span(header).subspan(3));
  pipe_.push(std::span(body).first(5));
  io_.poll();
  EXPECT_FALSE(got.has_value());
  pipe_.push(std::span(body).subspan(5));
  io_.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ(**got, Message{Message::Auth{"pw"}});
}

TEST_F(FramingTest, ZeroLengthPassesTheCheckAndFailsToDecode) {
  // A length of zero is not refused as a length; the error comes from decoding an empty body,
  // which lacks even the variant index.
  pipe_.push(be32(0));
  auto got = read_one();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "io error: unexpected end of file");
}

TEST_F(FramingTest, LengthLimitIsInclusive) {
  // A Bye padded to exactly the limit: the reader accepts and ignores the rest.
  Bytes body(MAX_FRAME_LEN, 0);
  // The low byte of the variant index; the zeros after it complete the index 10 and serve as
  // padding.
  body[0] = 10;
  pipe_.push(be32(MAX_FRAME_LEN));
  pipe_.push(body);
  auto got = read_one();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Message{Message::Bye{}});
}

TEST(Framing, LengthAboveLimitIsRefusedBeforeReadingTheBody) {
  // The first length past the limit and the largest the header can hold, where adding to the
  // length in 32 bits would wrap.
  for (std::uint32_t len : {MAX_FRAME_LEN + 1, 0xFFFFFFFFu}) {
    asio::io_context io;
    MemoryPipe pipe(io.get_executor());
    pipe.push(be32(len));
    pipe.push(Bytes(64, 0));
    auto got = run_to_completion(io, read_frame(pipe.reader()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "çerçeve çok büyük: " + std::to_string(len));
    // Just the header was consumed, though body bytes were waiting.
    EXPECT_EQ(pipe.bytes_read(), 4u);
  }
}

TEST_F(FramingTest, BodyBufferGrowsWithTheBytesThatArrive) {
  // A header claiming the largest frame and a few body bytes, then nothing.
  std::optional<Result<Message>> got;
  std::size_t largest = 0;
  {
    // The probe sees requests made on its own thread, which works because poll() runs the
    // coroutine here. It also counts the pushes, whose 100-byte buffer is far below the bound. The
    // maximum is copied out before the scope ends, so later allocations do not enter into it.
    test::LargestAllocation probe;
    pipe_.push(be32(MAX_FRAME_LEN));
    pipe_.push(Bytes(100, 0));
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { got.emplace(co_await read_frame(pipe_.reader())); },
        asio::detached);
    io_.poll();
    largest = probe.bytes();
  }
  EXPECT_FALSE(got.has_value());
  EXPECT_LE(largest, std::size_t{64 * 1024}) << "the claimed length must not be allocated up front";
  // Ending the stream lets the suspended read finish with an error, while got, which the coroutine
  // writes by reference, is still alive.
  pipe_.finish();
  io_.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), MemoryPipe::kEndedEarly);
}

TEST_F(FramingTest, BodyThatDoesNotDecodeGivesTheDecodeError) {
  pipe_.push(be32(4));
  // Valid indices run from 0 to 10, so 11 is the first one outside. The body holds exactly the
  // index, so the length itself is in order.
  pipe_.push(Bytes{11, 0, 0, 0});
  auto got = read_one();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "invalid value: integer `11`, expected variant index 0 <= i < 11");
}

TEST_F(FramingTest, StreamErrorsPassUpUnchanged) {
  struct Case {
    const char* name;
    Bytes available;
  };
  // The first case stops after two of the four header bytes; the second claims nine body bytes and
  // supplies two.
  for (const auto& c :
       {Case{"inside the header", {0, 0}}, Case{"inside the body", {0, 0, 0, 9, 1, 0}}}) {
    asio::io_context io;
    MemoryPipe pipe(io.get_executor());
    pipe.push(c.available);
    pipe.finish();
    auto got = run_to_completion(io, read_frame(pipe.reader()));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), MemoryPipe::kEndedEarly) << c.name;
    // A chain of one means that no context was wrapped around the stream's error.
    EXPECT_EQ(got.error().chain().size(), 1u) << c.name;
  }

  pipe_.reset_reads("stream reset by peer: code 7");
  auto got = read_one();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stream reset by peer: code 7");

  pipe_.fail_writes("stream stopped by peer");
  auto written = write_one(Message{Message::Bye{}});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "stream stopped by peer");
  EXPECT_TRUE(pipe_.writes().empty());
}

TEST_F(FramingTest, UnencodableMessageWritesNothing) {
  // The byte 0xff cannot occur in UTF-8, so encoding fails. It has to fail before the length goes
  // out, or the peer would wait for a body that never follows.
  auto written = write_one(Message{Message::Auth{"\xff"}});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(pipe_.writes().empty());
}

}  // namespace
}  // namespace vesk
