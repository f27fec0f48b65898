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

// The repair wait on a path whose round trip is not known yet.
constexpr Clock::duration kWait = 100ms;

const std::vector<std::uint8_t> kKeyframe = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 7};
const std::vector<std::uint8_t> kDelta = {0, 0, 1, 0x41, 5, 6, 7, 8};

// Records what the datagram step hands on; the queue's answers are scripted,
// then `otherwise`.
class RecordingSink : public AssemblySink {
 public:
  OfferResult offer_frame(EncodedFrame frame) override {
    OfferResult r = otherwise;
    if (!answers.empty()) {
      r = answers.front();
      answers.pop_front();
    }
    if (r == OfferResult::Taken) {
      frames.push_back(std::move(frame));
    } else if (!frame.data.empty()) {
      not_taken.push_back(frame.data.back());
    }
    return r;
  }
  void send_keyframe_request() override { ++requests; }

  std::vector<EncodedFrame> frames;  // taken
  std::vector<std::uint8_t> not_taken;  // the last byte of each frame the queue did not take
  std::deque<OfferResult> answers;
  OfferResult otherwise = OfferResult::Taken;
  int requests = 0;
};

// A frame whose last H.264 byte is its id, so deliveries can be told apart.
std::vector<Datagram> numbered(std::uint32_t id, bool keyframe, std::size_t piece = 8) {
  auto h264 = keyframe ? kKeyframe : kDelta;
  h264.push_back(static_cast<std::uint8_t>(id));
  return fragment_video_frame(id, EncodedFrame{h264, 640, 480, std::nullopt}, piece);
}

std::vector<std::uint8_t> ids_of(const std::vector<EncodedFrame>& frames) {
  std::vector<std::uint8_t> ids;
  for (const auto& frame : frames) ids.push_back(frame.data.back());
  return ids;
}

std::vector<Datagram> chunks(std::uint32_t id, const std::vector<std::uint8_t>& h264, std::size_t piece = 8) {
  return fragment_video_frame(id, EncodedFrame{h264, 640, 480, std::nullopt}, piece);
}

class FrameAssemblyTest : public ::testing::Test {
 protected:
  void feed(const Datagram& d, Clock::duration at = 0s) { EXPECT_TRUE(assembly.on_datagram(d, start + at, sink)); }
  void feed_all(const std::vector<Datagram>& ds, Clock::duration at = 0s) {
    for (const auto& d : ds) feed(d, at);
  }
  void tick(Clock::duration at) { EXPECT_TRUE(assembly.tick(start + at, sink)); }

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
    bool loss;     // frames between the two were skipped
    bool at_once;  // so many that no wait can mend them
  };
  const Case cases[] = {
      {0xffffffff, 0, true, false, false},
      {10, 11, true, false, false},
      {0xffffffff, 1, true, true, false},
      {10, 12, true, true, false},
      {10, 10u + 0x7fffffffu, true, true, true},
      {10, 10 - 0x80000000u, false, false, false},
      {10, 9, false, false, false},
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
    EXPECT_EQ(s.requests, c.at_once ? 1 : 0) << c.current << " -> " << c.next;
    a.tick(start + 1s + kWait, s);
    EXPECT_EQ(a.frame_id(), c.newer ? c.next : c.current) << c.current << " -> " << c.next;
    EXPECT_EQ(s.frames.size(), c.newer && !c.loss ? 1u : 0u) << c.current << " -> " << c.next;
    EXPECT_EQ(s.requests, c.loss ? 1 : 0) << c.current << " -> " << c.next;
    EXPECT_EQ(a.waiting_for_keyframe(), c.loss) << c.current << " -> " << c.next;
  }
}

// Whole frames that never arrive, and sessions whose first keyframe is lost;
// each case ends once the repair wait is over. A keyframe makes the frames
// before it moot. Each frame's last H.264 byte is its id, so deliveries can
// be told apart.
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
      {"several-chunk frame lost whole before a keyframe",
       {{1, true, false},
        {2, false, false, Arrives::Nothing},
        {3, false, false},
        {4, true, false},
        {5, false, true}},
       {1, 4, 5},
       false,
       false},
      {"several-chunk frame lost whole",
       {{1, true, false}, {2, false, false, Arrives::Nothing}, {3, false, false}, {4, false, false}},
       {1},
       true,
       true},
      {"first keyframe lost whole",
       {{1, true, false, Arrives::Nothing},
        {2, false, true},
        {3, false, true},
        {4, true, false},
        {5, false, true}},
       {4, 5},
       false,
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
    ASSERT_TRUE(a.tick(at + kWait, s));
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

// Frames behind one that misses chunks wait for its repair and go in order;
// when the repair wait passes first, the frame is lost as before.
TEST_F(FrameAssemblyTest, HeldFramesAreRepairedOrGivenUp) {
  enum class Part { Whole, AllButLast, Last, NoChunks };
  struct Step {
    int ms;
    std::uint32_t id;  // 0: the timer's tick
    bool keyframe = false;
    Part part = Part::Whole;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint8_t> shown;
    bool lost;
    bool waiting_after = false;
  };
  constexpr bool K = true;
  constexpr bool D = false;
  const Case cases[] = {
      {"a resent chunk completes the held frame",
       {{0, 1, K}, {10, 2, D, Part::AllButLast}, {20, 3}, {30, 4}, {99, 2, D, Part::Last}},
       {1, 2, 3, 4},
       false},
      {"the wait passes",
       {{0, 1, K}, {10, 2, D, Part::AllButLast}, {20, 3}, {30, 4}, {120, 0}, {130, 2, D, Part::Last},
        {140, 5}, {150, 6, K}, {160, 7}},
       {1, 6, 7},
       true},
      {"two held frames repaired in reverse",
       {{0, 1, K}, {10, 2, D, Part::AllButLast}, {20, 3, D, Part::AllButLast}, {30, 4},
        {40, 3, D, Part::Last}, {50, 2, D, Part::Last}},
       {1, 2, 3, 4},
       false},
      {"a keyframe behind held frames goes at once",
       {{0, 1, K}, {10, 2, D, Part::AllButLast}, {20, 3}, {30, 4, K}, {40, 5}},
       {1, 4, 5},
       false},
      {"a skipped frame resent", {{0, 1, K}, {10, 3}, {50, 2}}, {1, 2, 3}, false},
      {"a skipped frame given up", {{0, 1, K}, {10, 3}, {20, 4}, {109, 0}, {110, 0}, {120, 5}}, {1}, true, true},
      {"the first keyframe resent", {{0, 1, K, Part::AllButLast}, {10, 2}, {50, 1, K, Part::Last}}, {1, 2}, false},
      {"a frame announcing no chunks", {{0, 1, K}, {5, 2, D, Part::NoChunks}, {10, 3}}, {1, 3}, false},
      {"a frame announcing no chunks behind a held one",
       {{0, 1, K}, {10, 2, D, Part::AllButLast}, {20, 3, D, Part::NoChunks}, {30, 4}, {50, 2, D, Part::Last}},
       {1, 2, 4},
       false},
  };
  for (const Case& c : cases) {
    FrameAssembly a(start);
    RecordingSink s;
    for (const Step& step : c.steps) {
      const auto at = start + std::chrono::milliseconds(step.ms);
      if (step.id == 0) {
        ASSERT_TRUE(a.tick(at, s));
        continue;
      }
      auto ds = numbered(step.id, step.keyframe, 4);
      ASSERT_GT(ds.size(), 2u);
      if (step.part == Part::AllButLast) ds.pop_back();
      if (step.part == Part::Last) ds.erase(ds.begin(), ds.end() - 1);
      if (step.part == Part::NoChunks) {
        ds.resize(1);
        ds[0][5] = ds[0][6] = 0;
      }
      for (const auto& d : ds) ASSERT_TRUE(a.on_datagram(d, at, s));
    }
    ASSERT_TRUE(a.tick(start + std::chrono::milliseconds(c.steps.back().ms) + kWait, s));
    EXPECT_EQ(ids_of(s.frames), c.shown) << c.name;
    EXPECT_EQ(s.requests, c.lost ? 1 : 0) << c.name;
    EXPECT_EQ(a.waiting_for_keyframe(), c.waiting_after) << c.name;
    EXPECT_EQ(a.held_frames(), 0u) << c.name;
  }
}

// At most MAX_HELD_FRAMES frame ids are held: a frame further ahead loses at
// once what no longer fits.
TEST_F(FrameAssemblyTest, AFarJumpLosesWhatNoLongerFits) {
  struct Case {
    std::uint32_t next;
    bool lost_at_once;
  };
  const Case cases[] = {{2 + MAX_HELD_FRAMES - 1, false}, {2 + MAX_HELD_FRAMES, true}, {100'000, true}};
  for (const Case& c : cases) {
    FrameAssembly a(start);
    RecordingSink s;
    for (const auto& d : numbered(1, true)) ASSERT_TRUE(a.on_datagram(d, start, s));
    auto held = numbered(2, false);
    const Datagram resent = held.back();
    held.pop_back();
    for (const auto& d : held) ASSERT_TRUE(a.on_datagram(d, start + 10ms, s));
    for (const auto& d : numbered(c.next, false)) ASSERT_TRUE(a.on_datagram(d, start + 20ms, s));
    EXPECT_EQ(s.requests, c.lost_at_once ? 1 : 0) << c.next;
    EXPECT_EQ(a.held_frames(), MAX_HELD_FRAMES) << c.next;
    ASSERT_TRUE(a.on_datagram(resent, start + 30ms, s));
    const std::vector<std::uint8_t> shown = c.lost_at_once ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{1, 2};
    EXPECT_EQ(ids_of(s.frames), shown) << c.next;
    // The ids skipped on the way are given up after the wait.
    ASSERT_TRUE(a.tick(start + 20ms + kWait, s));
    EXPECT_EQ(a.held_frames(), 0u) << c.next;
    EXPECT_TRUE(a.waiting_for_keyframe()) << c.next;
    EXPECT_EQ(s.requests, 1) << c.next;
  }
}

TEST(RepairWait, FollowsTheRoundTripWithinBounds) {
  struct Case {
    std::chrono::nanoseconds rtt;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {{0ms, 100ms},   {-5ms, 100ms},  {10ms, 120ms},  {20ms, 140ms},
                        {100ms, 300ms}, {199ms, 498ms}, {300ms, 500ms}, {std::chrono::hours(1), 500ms}};
  for (const Case& c : cases) EXPECT_EQ(repair_wait(c.rtt), c.wait) << c.rtt.count();
}

TEST_F(FrameAssemblyTest, LossWaitsForKeyframeAndRateLimitsRequests) {
  feed_all(chunks(1, kKeyframe));
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  auto lost = chunks(2, kDelta, 4);
  lost.pop_back();
  feed_all(lost);
  feed_all(chunks(3, kDelta), 10ms);  // first datagram of frame 3 reveals the gap
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  EXPECT_EQ(assembly.held_frames(), 2u);
  tick(10ms + kWait - 1ms);
  EXPECT_EQ(sink.requests, 0);
  tick(10ms + kWait);  // no repair came: frame 2 is lost
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 1);
  EXPECT_EQ(sink.frames.size(), 1u);  // frame 3 has no keyframe
  EXPECT_EQ(assembly.held_frames(), 0u);

  auto lost4 = chunks(4, kDelta, 4);
  lost4.pop_back();
  feed_all(lost4, 100ms);
  feed_all(chunks(5, kDelta), 310ms);
  tick(390ms);  // exactly 300 ms after the request: too soon
  EXPECT_EQ(sink.requests, 1);

  feed_all(chunks(6, kKeyframe), 400ms);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].data, kKeyframe);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  feed_all(chunks(7, kDelta), 410ms);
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
  tick(710ms);
  EXPECT_EQ(sink.requests, 1);
  // Frames without a keyframe keep coming; the request is repeated only once
  // it is 500 ms old, by a datagram or by the timer alone.
  feed_all(chunks(4, kDelta), 1020ms);
  tick(1209ms);
  EXPECT_EQ(sink.requests, 1);
  feed_all(chunks(5, kDelta), 1210ms);
  EXPECT_EQ(sink.requests, 2);
  assembly.remind(start + 1520ms, sink);
  EXPECT_EQ(sink.requests, 2);
  tick(1710ms);
  EXPECT_EQ(sink.requests, 3);
  feed_all(chunks(6, kKeyframe), 1720ms);
  EXPECT_FALSE(assembly.waiting_for_keyframe());
  tick(5s);
  EXPECT_EQ(sink.requests, 3);
  EXPECT_EQ(sink.frames.size(), 2u);
}

// A frame the decoder queue has no room for stays first in line and is
// offered again with the next datagram or tick, the frames behind it after
// it; one still refused once the repair wait has passed is dropped as lost.
// A refused picture is dropped at once.
TEST_F(FrameAssemblyTest, FullQueueRetriesTheFrameRefusedPictureIsLost) {
  struct Case {
    const char* name;
    OfferResult answer;
    Clock::duration until;  // the queue answers so until then
    std::vector<std::uint8_t> shown;
    bool lost;
  };
  const Case cases[] = {
      {"full for a tick", OfferResult::Full, 20ms, {1, 2, 3, 4}, false},
      {"full until just before the wait ends", OfferResult::Full, kWait - 1ms, {1, 2, 3, 4}, false},
      {"full when the wait ends", OfferResult::Full, kWait, {4}, true},
      {"refused", OfferResult::Refused, 20ms, {4}, true},
  };
  for (const Case& c : cases) {
    FrameAssembly a(start);
    RecordingSink s;
    s.otherwise = c.answer;
    for (const auto& d : numbered(1, true)) ASSERT_TRUE(a.on_datagram(d, start, s));
    EXPECT_EQ(s.requests, c.answer == OfferResult::Refused ? 1 : 0) << c.name;
    for (const auto& d : numbered(2, false)) ASSERT_TRUE(a.on_datagram(d, start + 10ms, s));
    ASSERT_TRUE(a.tick(start + c.until, s));
    s.otherwise = OfferResult::Taken;
    ASSERT_TRUE(a.tick(start + c.until + 1ms, s));
    for (const auto& d : numbered(3, false)) ASSERT_TRUE(a.on_datagram(d, start + 100ms, s));
    for (const auto& d : numbered(4, true)) ASSERT_TRUE(a.on_datagram(d, start + 110ms, s));
    EXPECT_EQ(ids_of(s.frames), c.shown) << c.name;
    // Nothing overtook the frame the queue had no room for.
    EXPECT_EQ(s.not_taken, std::vector<std::uint8_t>(s.not_taken.size(), 1)) << c.name;
    EXPECT_GE(s.not_taken.size(), c.answer == OfferResult::Full ? 3u : 1u) << c.name;
    EXPECT_EQ(s.requests, c.lost ? 1 : 0) << c.name;
    EXPECT_FALSE(a.waiting_for_keyframe()) << c.name;
  }

  // A closed queue ends the loop, whether a datagram or the timer finds it.
  sink.answers = {OfferResult::Closed};
  const auto last = chunks(1, kKeyframe);
  for (std::size_t i = 0; i + 1 < last.size(); ++i) feed(last[i]);
  EXPECT_FALSE(assembly.on_datagram(last.back(), start, sink));
  FrameAssembly timed(start);
  sink.answers = {OfferResult::Full, OfferResult::Closed};
  for (const auto& d : chunks(1, kKeyframe)) EXPECT_TRUE(timed.on_datagram(d, start, sink));
  EXPECT_FALSE(timed.tick(start + 20ms, sink));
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

  // Frame 1 never completes; honest chunks of the next keyframe do, and
  // make it moot.
  feed_all(chunks(2, kKeyframe, CHUNK_PAYLOAD_MAX));
  EXPECT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.requests, 0);

  // 65,535 full chunks would be 78 MB; the frame goes once it passes the limit.
  const std::size_t fits = FRAME_PAYLOAD_LIMIT / CHUNK_PAYLOAD_MAX;
  for (std::size_t i = 0; i < fits; ++i) feed(chunk(3, 65'535, static_cast<std::uint16_t>(i), CHUNK_PAYLOAD_MAX));
  EXPECT_EQ(assembly.chunks_received(), fits);
  feed(chunk(3, 65'535, static_cast<std::uint16_t>(fits), CHUNK_PAYLOAD_MAX), 1s);
  EXPECT_EQ(assembly.chunks_received(), 0);
  EXPECT_EQ(assembly.held_bytes(), 0u);
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 1);
  // The rest of that frame finds no slots; the next keyframe gets through.
  feed(chunk(3, 65'535, static_cast<std::uint16_t>(fits + 1), CHUNK_PAYLOAD_MAX));
  EXPECT_EQ(assembly.chunks_received(), 0);
  feed_all(chunks(4, kKeyframe), 1s);
  EXPECT_EQ(sink.frames.size(), 2u);
}

// The byte budget covers every held frame: a frame that would take the
// frames before it past it is lost, and they stay held.
TEST_F(FrameAssemblyTest, HeldFramesShareTheByteBudget) {
  auto big = [](std::uint32_t id, std::size_t index) {
    Datagram d;
    VideoChunkHeader{id, 65'535, static_cast<std::uint16_t>(index)}.write_to(d);
    d.resize(d.size() + CHUNK_PAYLOAD_MAX);
    return d;
  };
  feed_all(chunks(1, kKeyframe));
  const std::size_t fits = FRAME_PAYLOAD_LIMIT / CHUNK_PAYLOAD_MAX;
  const std::size_t first = fits * 2 / 3;
  for (std::size_t i = 0; i < first; ++i) feed(big(2, i), 10ms);
  for (std::size_t i = 0; i < fits - first; ++i) feed(big(3, i), 20ms);
  EXPECT_EQ(assembly.held_bytes(), fits * CHUNK_PAYLOAD_MAX);
  EXPECT_EQ(sink.requests, 0);

  feed(big(3, fits - first), 20ms);
  EXPECT_EQ(assembly.held_bytes(), first * CHUNK_PAYLOAD_MAX);
  EXPECT_EQ(assembly.held_frames(), 2u);
  EXPECT_TRUE(assembly.waiting_for_keyframe());
  EXPECT_EQ(sink.requests, 1);
  feed(big(3, fits - first + 1), 20ms);  // the rest of the lost frame is not stored
  EXPECT_EQ(assembly.held_bytes(), first * CHUNK_PAYLOAD_MAX);

  feed_all(chunks(4, kKeyframe), 30ms);
  EXPECT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(assembly.held_bytes(), 0u);
  EXPECT_EQ(assembly.held_frames(), 0u);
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
