#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "app/src/protocol/frame_assembly.h"
#include "app/src/protocol/video_datagram.h"
#include "tests/app/allocation_probe.h"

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
  auto ds = chunks(1, kKeyframe, 4);
  ASSERT_EQ(ds.size(), 7u);
  std::reverse(ds.begin(), ds.end());
  std::swap(ds[1], ds[3]);
  feed_all(ds);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], (EncodedFrame{kKeyframe, 640, 480, std::nullopt}));
  EXPECT_EQ(assembly.chunk_count(), 0);
  EXPECT_EQ(sink.requests, 0);
}

TEST_F(FrameAssemblyTest, CarriesCursorAndSizeFromFrameHeader) {
  feed_all(fragment_video_frame(1, EncodedFrame{kKeyframe, 1920, 1080, CursorPos{0.25f, 1.0f}}, 1200));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], (EncodedFrame{kKeyframe, 1920, 1080, CursorPos{0.25f, 1.0f}}));
}

TEST_F(FrameAssemblyTest, IgnoresShortForeignOldAndDuplicateDatagrams) {
  feed(chunks(0, kKeyframe)[0]);  // frame 0 at the start: no slots
  feed(keyframe_request_datagram());
  feed(Datagram{0, 1, 0, 0, 0, 1, 0, 0});  // 8 bytes
  EXPECT_TRUE(sink.frames.empty());

  const auto frame1 = chunks(1, kKeyframe);
  feed_all(frame1);
  feed_all(frame1);                // late copies of a completed frame
  feed_all(chunks(0, kKeyframe));  // older frame
  Datagram out_of_range = chunks(2, kDelta)[0];
  out_of_range[7] = 9;  // index beyond the count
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
    bool loss;  // frames between the two were skipped
  };
  const Case cases[] = {
      {0xffffffff, 0, true, false},
      {10, 11, true, false},
      {0xffffffff, 1, true, true},
      {10, 12, true, true},
      {10, 10u + 0x7fffffffu, true, true},
      {10, 10 - 0x80000000u, false, false},
      {10, 9, false, false},
  };
  for (const Case& c : cases) {
    FrameAssembly a(start);
    RecordingSink s;
    // Walk up in steps of less than 2^31 to reach high frame numbers; the
    // jumps are losses that keyframes mend.
    for (std::uint32_t id : {0x60000000u, 0xc0000000u, c.current}) {
      if (id > c.current) continue;
      for (const auto& d : chunks(id, kKeyframe)) a.on_datagram(d, start, s);
    }
    ASSERT_EQ(a.frame_id(), c.current);
    ASSERT_FALSE(a.waiting_for_keyframe());
    s.frames.clear();
    s.requests = 0;
    for (const auto& d : chunks(c.next, kDelta)) a.on_datagram(d, start + 1s, s);
    EXPECT_EQ(a.frame_id(), c.newer ? c.next : c.current) << c.current << " -> " << c.next;
    EXPECT_EQ(s.frames.size(), c.newer && !c.loss ? 1u : 0u) << c.current << " -> " << c.next;
    EXPECT_EQ(s.requests, c.loss ? 1 : 0) << c.current << " -> " << c.next;
    EXPECT_EQ(a.waiting_for_keyframe(), c.loss) << c.current << " -> " << c.next;
  }
}

// Whole frames that never arrive, and sessions whose first keyframe is lost.
// Each frame's last H.264 byte is its id, so deliveries can be told apart.
TEST_F(FrameAssemblyTest, SkippedFramesAndAMissingFirstKeyframeWaitForAKeyframe) {
  enum class Arrives { Whole, ChunkLost, Nothing };
  struct Sent {
    std::uint32_t id;
    bool keyframe;
    bool one_chunk;
    Arrives arrives = Arrives::Whole;
  };
  struct Case {
    const char* name;
    std::vector<Sent> frames;
    std::vector<std::uint8_t> shown;
    bool asks;
    bool waiting_after;
  };
  const Case cases[] = {
      {"in order",
       {{1, true, false}, {2, false, true}, {3, false, false}},
       {1, 2, 3},
       false,
       false},
      {"one-chunk frame lost whole",
       {{1, true, false},
        {2, false, true},
        {3, false, true, Arrives::Nothing},
        {4, false, true},
        {5, false, true}},
       {1, 2},
       true,
       true},
      {"several-chunk frame lost whole",
       {{1, true, false},
        {2, false, false, Arrives::Nothing},
        {3, false, false},
        {4, true, false},
        {5, false, true}},
       {1, 4, 5},
       true,
       false},
      {"first keyframe lost whole",
       {{1, true, false, Arrives::Nothing},
        {2, false, true},
        {3, false, true},
        {4, true, false},
        {5, false, true}},
       {4, 5},
       true,
       false},
      {"first keyframe lost in part",
       {{1, true, false, Arrives::ChunkLost}, {2, false, true}, {3, false, true}},
       {},
       true,
       true},
      {"no keyframe yet", {{1, false, true}, {2, false, false}}, {}, false, true},
  };
  for (const Case& c : cases) {
    FrameAssembly a(start);
    RecordingSink s;
    auto at = start;
    for (const Sent& f : c.frames) {
      auto h264 = f.keyframe ? kKeyframe : kDelta;
      h264.push_back(static_cast<std::uint8_t>(f.id));
      auto ds = chunks(f.id, h264, f.one_chunk ? CHUNK_PAYLOAD_MAX : 4);
      ASSERT_EQ(ds.size() == 1, f.one_chunk);
      if (f.arrives == Arrives::Nothing) continue;
      if (f.arrives == Arrives::ChunkLost) ds.pop_back();
      // Frames 10 ms apart: all of a case lies inside one request interval.
      at += 10ms;
      for (const auto& d : ds) ASSERT_TRUE(a.on_datagram(d, at, s));
    }
    std::vector<std::uint8_t> shown;
    for (const auto& frame : s.frames) shown.push_back(frame.data.back());
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(s.requests, c.asks ? 1 : 0) << c.name;
    EXPECT_EQ(a.waiting_for_keyframe(), c.waiting_after) << c.name;
  }
}

// The first keyframe lost whole on a screen that then stays still: no later
// frame shows the gap, so the reminder asks, counted from the loop's start.
TEST_F(FrameAssemblyTest, MissingFirstKeyframeIsAskedForByTheReminder) {
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  assembly.remind(start + 499ms, sink);
  EXPECT_EQ(sink.requests, 0);
  assembly.remind(start + 500ms, sink);
  EXPECT_EQ(sink.requests, 1);
  // The host's answer; the gap it shows is within 300 ms of the request.
  feed_all(chunks(2, kKeyframe), 700ms);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 1);
}

TEST_F(FrameAssemblyTest, LossWaitsForKeyframeAndRateLimitsRequests) {
  feed_all(chunks(1, kKeyframe));
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  auto lost = chunks(2, kDelta, 4);
  lost.pop_back();
  feed_all(lost);
  feed_all(chunks(3, kDelta), 10ms);  // first datagram of frame 3 reveals the loss
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 1);
  EXPECT_EQ(sink.frames.size(), 1u);  // frame 3 has no keyframe

  auto lost4 = chunks(4, kDelta, 4);
  lost4.pop_back();
  feed_all(lost4, 100ms);
  feed_all(chunks(5, kDelta), 310ms);  // exactly 300 ms after the request: too soon
  EXPECT_EQ(sink.requests, 1);

  feed_all(chunks(6, kKeyframe), 320ms);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].data, kKeyframe);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  feed_all(chunks(7, kDelta), 330ms);
  EXPECT_EQ(sink.frames.size(), 3u);
}

TEST_F(FrameAssemblyTest, WaitingRepeatsTheRequestEvery500ms) {
  feed_all(chunks(1, kKeyframe));
  assembly.remind(start + 600ms, sink);  // not waiting: nothing to ask for
  EXPECT_EQ(sink.requests, 0);
  auto lost = chunks(2, kDelta, 4);
  lost.pop_back();
  feed_all(lost, 600ms);
  feed_all(chunks(3, kDelta), 610ms);
  EXPECT_EQ(sink.requests, 1);
  // Frames without a keyframe keep coming; the request is repeated only once
  // it is 500 ms old, by a datagram or by the timer alone.
  feed_all(chunks(4, kDelta), 1000ms);
  assembly.remind(start + 1109ms, sink);
  EXPECT_EQ(sink.requests, 1);
  feed_all(chunks(5, kDelta), 1110ms);
  EXPECT_EQ(sink.requests, 2);
  assembly.remind(start + 1500ms, sink);
  EXPECT_EQ(sink.requests, 2);
  assembly.remind(start + 1610ms, sink);
  EXPECT_EQ(sink.requests, 3);
  feed_all(chunks(6, kKeyframe), 1700ms);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  assembly.remind(start + 5s, sink);
  EXPECT_EQ(sink.requests, 3);
  EXPECT_EQ(sink.frames.size(), 2u);
}

TEST_F(FrameAssemblyTest, FullQueueDropsAndRequestsClosedQueueEnds) {
  sink.answers = {OfferResult::Full};
  feed_all(chunks(1, kKeyframe));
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
  feed_all(chunks(1, {}));  // before the first keyframe
  feed_all(chunks(2, kKeyframe));
  feed_all(chunks(3, {}));
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_TRUE(sink.frames[1].data.empty());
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
  feed_all(chunks(3, kKeyframe));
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

TEST_F(FrameAssemblyTest, NewFrameCostsOnlyItsOwnChunkCount) {
  // Ten-byte datagrams under rotating frame ids, each announcing a count: the
  // table for a frame grows with that count, a bit per chunk, and a frame
  // after a large one does not pay for the large one's table.
  std::uint32_t id = 1;
  for (const std::uint16_t count : {std::uint16_t{65'535}, std::uint16_t{3}, std::uint16_t{1'000},
                                    std::uint16_t{65'535}, std::uint16_t{2}}) {
    SCOPED_TRACE(count);
    Datagram d;
    VideoChunkHeader{id++, count, 0}.write_to(d);
    d.push_back(0);
    test::LargestAllocation probe;
    feed(d);
    EXPECT_LE(probe.bytes(), std::max<std::size_t>((count + 63) / 64 * 8, 64));
  }
  // The last frame still completes from its own two chunks.
  Datagram rest;
  VideoChunkHeader{id - 1, 2, 1}.write_to(rest);
  rest.insert(rest.end(), 12, 0);
  feed(rest);
  EXPECT_EQ(assembly.chunk_count(), 0);
}

}  // namespace
}  // namespace vesk
