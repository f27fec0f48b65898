/*
 * Pins down the byte layout that carries encoded video in datagrams, from the choice of chunk size
 * to the cutting of a frame and the reading of its headers. Output is compared with literal bytes
 * as well as parsed back, so a layout change shows even when writer and parser change together.
 */
#include "app/src/protocol/video_datagram.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vesk {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The result is the datagram size less the 9-byte chunk header, held between 400 and 1200: 1200
// gives 1191, and 1452 is capped. Sizes 5 and 0 catch unsigned wrap-around, where 5 - 9 would
// become huge and come out as 1200.
TEST(ChunkPayloadSize, FollowsMaxDatagramSizeWithinBounds) {
  struct Case {
    std::optional<std::size_t> max_datagram;
    std::size_t expected;
  };
  for (const Case& c : {Case{1200, 1191}, Case{1452, 1200}, Case{300, 400}, Case{5, 400}, Case{0, 400},
                        Case{409, 400}, Case{std::nullopt, 1091}}) {
    EXPECT_EQ(chunk_payload_size(c.max_datagram), c.expected);
  }
}

TEST(FragmentVideoFrame, CutsPayloadIntoChunksWithHeaders) {
  // 13 header bytes + 2400 H.264 bytes = 2413 payload bytes.
  EncodedFrame frame{std::vector<std::uint8_t>(2400, 0xab), 0x10780, 1080, CursorPos{0.5f, 0.25f}};
  const auto datagrams = fragment_video_frame(7, frame, 1200);
  ASSERT_EQ(datagrams.size(), 3u);
  const std::size_t sizes[] = {1200, 1200, 13};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(datagrams[i].size(), VIDEO_CHUNK_HEADER_LEN + sizes[i]);
    const auto header = VideoChunkHeader::parse(datagrams[i]);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (VideoChunkHeader{7, 3, static_cast<std::uint16_t>(i)}));
  }
  // Kind, frame id 7, count 3, index 0, then width's low 16 bits, height,
  // cursor flag and (0.5, 0.25).
  const auto expected_head = bytes({0, 7, 0, 0, 0, 3, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 1, 0, 0, 0, 0x3f, 0, 0, 0x80,
                                    0x3e, 0xab});
  EXPECT_EQ(std::vector<std::uint8_t>(datagrams[0].begin(), datagrams[0].begin() + 23), expected_head);
}

TEST(FragmentVideoFrame, ExactMultipleAndAbsentCursor) {
  // With the 13-byte frame header this makes exactly 2400 bytes, so no empty third chunk may
  // follow.
  EncodedFrame frame{std::vector<std::uint8_t>(2400 - 13, 1), 64, 48, std::nullopt};
  const auto datagrams = fragment_video_frame(1, frame, 1200);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[1].size(), VIDEO_CHUNK_HEADER_LEN + 1200);
  // Nine zero bytes stand for the absent cursor.
  for (std::size_t i = 13; i < 22; ++i) EXPECT_EQ(datagrams[0][i], 0) << i;
}

TEST(FragmentVideoFrame, PayloadSizeZeroGivesOneBytePieces) {
  // 13 header bytes and 2 data bytes make 15 pieces, because a size of zero counts as one.
  EncodedFrame frame{{9, 9}, 2, 2, std::nullopt};
  const auto datagrams = fragment_video_frame(3, frame, 0);
  ASSERT_EQ(datagrams.size(), 15u);
  for (const auto& d : datagrams) EXPECT_EQ(d.size(), VIDEO_CHUNK_HEADER_LEN + 1);
}

// The low five bits after a start code give the NAL type: 0x65 gives 5 and 0x67 gives 7, while
// 0x41 gives 1.
TEST(ContainsKeyframe, FindsIdrOrSpsAfterStartCode) {
  struct Case {
    std::vector<std::uint8_t> data;
    bool expected;
  };
  const Case cases[] = {
      {bytes({0, 0, 1, 0x41, 0, 0, 1, 0x65}), true},  // second start code, IDR
      {bytes({0, 0, 0, 1, 0x67}), true},              // four-byte start code, SPS
      {bytes({0, 0, 1}), false},                      // no NAL header byte
      {bytes({0, 0, 1, 0x41, 0x65}), false},          // type 5 byte not after a start code
      {bytes({0, 0, 1, 0x68, 0, 0, 1, 0x61}), false}, // PPS and non-IDR slice
      {bytes({0x65, 0x67, 0, 0}), false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_keyframe(c.data), c.expected);
}

TEST(VideoFrameHeader, CursorOnlyWhenFlagIsExactlyOne) {
  // A header with no video after it still parses. The flag is 2 although valid coordinates follow,
  // so a plain nonzero test would report a cursor.
  auto payload = bytes({1, 0, 2, 0, 2, 0, 0, 0, 0x3f, 0, 0, 0x80, 0x3e});
  auto header = VideoFrameHeader::parse(payload);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 1);
  EXPECT_EQ(header->height, 2);
  EXPECT_FALSE(header->cursor);
  payload[4] = 1;
  header = VideoFrameHeader::parse(payload);
  ASSERT_TRUE(header && header->cursor);
  EXPECT_EQ(*header->cursor, (CursorPos{0.5f, 0.25f}));
  payload.pop_back();
  EXPECT_FALSE(VideoFrameHeader::parse(payload));
}

// The first byte tells the kinds apart, as video chunks begin with 0.
TEST(KeyframeRequestDatagram, IsSingleByteOne) { EXPECT_EQ(keyframe_request_datagram(), bytes({1})); }

}  // namespace
}  // namespace vesk
