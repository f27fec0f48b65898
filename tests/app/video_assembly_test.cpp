#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "app/src/protocol/frame_assembly.h"
#include "app/src/protocol/video_datagram.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = FrameAssembly::Clock;

// Records what the datagram step hands on; the queue answer is scripted.
class RecordingSink : public AssemblySink {
 public:
  OfferResult offer_frame(EncodedFrame frame) override {
    frames.push_back(std::move(frame));
    if (answers.empty()) return OfferResult::Taken;
    const OfferResult r = answers.front();
    answers.pop_front();
    return r;
  }
  void send_keyframe_request() override { ++requests; }

  std::vector<EncodedFrame> frames;
  std::deque<OfferResult> answers;
  int requests = 0;
};

const std::vector<std::uint8_t> kKeyframe = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 7};
const std::vector<std::uint8_t> kDelta = {0, 0, 1, 0x41, 5, 6, 7, 8};

std::vector<Datagram> chunks(std::uint32_t id, const std::vector<std::uint8_t>& h264, std::size_t piece = 8) {
  return fragment_video_frame(id, EncodedFrame{h264, 640, 480, std::nullopt}, piece);
}

class FrameAssemblyTest : public ::testing::Test {
 protected:
  void feed(const Datagram& d, Clock::duration at = 0s) { EXPECT_TRUE(assembly.on_datagram(d, start + at, sink)); }
  void feed_all(const std::vector<Datagram>& ds, Clock::duration at = 0s) {
    for (const auto& d : ds) feed(d, at);
  }

  Clock::time_point start = Clock::now();
  FrameAssembly assembly{start};
  RecordingSink sink;
};

TEST_F(FrameAssemblyTest, ReassemblesOutOfOrderChunksInIndexOrder) {
  auto ds = chunks(1, kDelta, 4);
  ASSERT_EQ(ds.size(), 6u);
  std::reverse(ds.begin(), ds.end());
  std::swap(ds[1], ds[3]);
  feed_all(ds);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], (EncodedFrame{kDelta, 640, 480, std::nullopt}));
  EXPECT_EQ(assembly.chunk_count(), 0);
  EXPECT_EQ(sink.requests, 0);
}

TEST_F(FrameAssemblyTest, CarriesCursorAndSizeFromFrameHeader) {
  feed_all(fragment_video_frame(1, EncodedFrame{kDelta, 1920, 1080, CursorPos{0.25f, 1.0f}}, 1200));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], (EncodedFrame{kDelta, 1920, 1080, CursorPos{0.25f, 1.0f}}));
}

TEST_F(FrameAssemblyTest, IgnoresShortForeignOldAndDuplicateDatagrams) {
  feed(chunks(0, kDelta)[0]);  // frame 0 at the start: no slots
  feed(keyframe_request_datagram());
  feed(Datagram{0, 1, 0, 0, 0, 1, 0, 0});  // 8 bytes
  EXPECT_TRUE(sink.frames.empty());

  const auto frame5 = chunks(5, kDelta);
  feed_all(frame5);
  feed_all(frame5);           // late copies of a completed frame
  feed_all(chunks(4, kDelta));  // older frame
  Datagram out_of_range = chunks(6, kDelta)[0];
  out_of_range[7] = 9;        // index beyond the count
  feed(out_of_range);
  EXPECT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(assembly.chunks_received(), 0);
  EXPECT_EQ(sink.requests, 0);
}

TEST_F(FrameAssemblyTest, WrappingFrameIdComparison) {
  struct Case {
    std::uint32_t current;
    std::uint32_t next;
    bool newer;
  };
  for (const Case& c : {Case{0xffffffff, 0, true}, Case{10, 10u + 0x7fffffffu, true}, Case{10, 10 - 0x80000000u, false},
                        Case{10, 9, false}}) {
    FrameAssembly a(start);
    RecordingSink s;
    // Walk up in steps of less than 2^31 to reach high frame numbers.
    for (std::uint32_t id : {0x60000000u, 0xc0000000u, c.current}) {
      if (id > c.current) continue;
      for (const auto& d : chunks(id, kDelta)) a.on_datagram(d, start, s);
    }
    s.frames.clear();
    ASSERT_EQ(a.frame_id(), c.current);
    for (const auto& d : chunks(c.next, kDelta)) a.on_datagram(d, start, s);
    EXPECT_EQ(s.frames.size(), c.newer ? 1u : 0u) << c.current << " -> " << c.next;
  }
}

TEST_F(FrameAssemblyTest, LossWaitsForKeyframeAndRateLimitsRequests) {
  auto lost = chunks(1, kDelta, 4);
  lost.pop_back();
  feed_all(lost);
  feed_all(chunks(2, kDelta), 10ms);  // first datagram of frame 2 reveals the loss
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 1);
  EXPECT_TRUE(sink.frames.empty());  // frame 2 has no keyframe

  auto lost3 = chunks(3, kDelta, 4);
  lost3.pop_back();
  feed_all(lost3, 100ms);
  feed_all(chunks(4, kDelta), 310ms);  // exactly 300 ms after the request: too soon
  EXPECT_EQ(sink.requests, 1);

  feed_all(chunks(5, kKeyframe), 320ms);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].data, kKeyframe);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  feed_all(chunks(6, kDelta), 330ms);
  EXPECT_EQ(sink.frames.size(), 2u);
}

TEST_F(FrameAssemblyTest, WaitingRepeatsTheRequestEvery500ms) {
  assembly.remind(start, sink);  // not waiting: nothing to ask for
  EXPECT_EQ(sink.requests, 0);
  auto lost = chunks(1, kDelta, 4);
  lost.pop_back();
  feed_all(lost);
  feed_all(chunks(2, kDelta), 10ms);
  EXPECT_EQ(sink.requests, 1);
  // Frames without a keyframe keep coming; the request is repeated only once
  // it is 500 ms old, by a datagram or by the timer alone.
  feed_all(chunks(3, kDelta), 400ms);
  assembly.remind(start + 509ms, sink);
  EXPECT_EQ(sink.requests, 1);
  feed_all(chunks(4, kDelta), 510ms);
  EXPECT_EQ(sink.requests, 2);
  assembly.remind(start + 900ms, sink);
  EXPECT_EQ(sink.requests, 2);
  assembly.remind(start + 1010ms, sink);
  EXPECT_EQ(sink.requests, 3);
  feed_all(chunks(5, kKeyframe), 1100ms);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  assembly.remind(start + 5s, sink);
  EXPECT_EQ(sink.requests, 3);
  EXPECT_EQ(sink.frames.size(), 1u);
}

TEST_F(FrameAssemblyTest, FullQueueDropsAndRequestsClosedQueueEnds) {
  sink.answers = {OfferResult::Full};
  feed_all(chunks(1, kDelta));
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 1);
  feed_all(chunks(2, kKeyframe));
  EXPECT_FALSE(assembly.waiting_for_keyframe());

  sink.answers = {OfferResult::Closed};
  const auto last = chunks(3, kDelta);
  for (std::size_t i = 0; i + 1 < last.size(); ++i) feed(last[i]);
  EXPECT_FALSE(assembly.on_datagram(last.back(), start, sink));
}

TEST_F(FrameAssemblyTest, HeaderOnlyFrameOfferedUnlessWaiting) {
  feed_all(chunks(1, {}));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.frames[0].data.empty());
}

TEST_F(FrameAssemblyTest, ShortFrameAndZeroCountAreDroppedWithoutRequest) {
  // A complete frame of 12 payload bytes: dropped.
  Datagram short_frame;
  VideoChunkHeader{1, 1, 0}.write_to(short_frame);
  short_frame.resize(short_frame.size() + 12);
  feed(short_frame);
  // A frame announced with count 0 never completes and replaces silently.
  Datagram zero;
  VideoChunkHeader{2, 0, 0}.write_to(zero);
  zero.resize(zero.size() + 20);
  feed(zero);
  feed_all(chunks(3, kDelta));
  EXPECT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.requests, 0);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
}

// A hostile host: chunks longer than any sender cuts are never stored, and a
// frame that keeps growing past the format's honest size is abandoned.
TEST_F(FrameAssemblyTest, OversizedChunksAndFramesAreNotHeld) {
  auto chunk = [](std::uint32_t id, std::uint16_t count, std::uint16_t index, std::size_t length) {
    Datagram d;
    VideoChunkHeader{id, count, index}.write_to(d);
    d.resize(d.size() + length);
    return d;
  };
  feed(chunk(1, 2, 0, CHUNK_PAYLOAD_MAX + 1));
  feed(chunk(1, 2, 1, 60'000));
  EXPECT_EQ(assembly.chunks_received(), 0);

  // Frame 1 is lost; honest chunks of the next keyframe complete it.
  feed_all(chunks(2, kKeyframe, CHUNK_PAYLOAD_MAX));
  EXPECT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.requests, 1);

  // 65,535 full chunks would be 78 MB; the frame goes once it passes the limit.
  const std::size_t fits = FRAME_PAYLOAD_LIMIT / CHUNK_PAYLOAD_MAX;
  for (std::size_t i = 0; i < fits; ++i) feed(chunk(3, 65'535, static_cast<std::uint16_t>(i), CHUNK_PAYLOAD_MAX));
  EXPECT_EQ(assembly.chunks_received(), fits);
  feed(chunk(3, 65'535, static_cast<std::uint16_t>(fits), CHUNK_PAYLOAD_MAX), 1s);
  EXPECT_EQ(assembly.chunks_received(), 0);
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 2);
  // The rest of that frame finds no slots; the next keyframe gets through.
  feed(chunk(3, 65'535, static_cast<std::uint16_t>(fits + 1), CHUNK_PAYLOAD_MAX));
  EXPECT_EQ(assembly.chunks_received(), 0);
  feed_all(chunks(4, kKeyframe), 1s);
  EXPECT_EQ(sink.frames.size(), 2u);
}

}  // namespace
}  // namespace vesk
