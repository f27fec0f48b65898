// What the video sender tells rate control and the keyframe-request reader,
// and how much it lets wait in the send queue.

#include "app/src/host/send_feedback.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = SendFeedback::Clock;

TEST(SendQueueAllowance, WhatThePathDrainsInAFrameInterval) {
  struct Case {
    std::chrono::nanoseconds rtt;
    std::uint64_t cwnd;
    std::size_t expected;
  };
  constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {0ns, 30'000, NO_LIMIT},  // no round trip yet
      {20ms, 0, NO_LIMIT},      // no window yet
      {66ms, 30'000, 30'000},   // a window per round trip, one round trip
      {132ms, 30'000, 15'000},  // half of it
      {100ms, 1'000, 4'800},    // never below four full datagrams
      {1ms, 100'000'000, 6'600'000'000},
  };
  for (const Case& c : cases) {
    PathStats stats;
    stats.rtt = c.rtt;
    stats.congestion_window = c.cwnd;
    EXPECT_EQ(send_queue_allowance(stats, 66ms), c.expected) << c.rtt.count() << " " << c.cwnd;
  }
}

TEST(SendFeedback, QueueDelayIsTheShortestWaitOfATick) {
  SendFeedback feedback;
  const auto now = Clock::now();
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 0ns);
  feedback.frame_waited(80ms);
  feedback.frame_waited(40ms);
  feedback.frame_waited(120ms);
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 40ms);
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 0ns);  // taken
  // One frame that found room is enough to say the path keeps up.
  feedback.frame_waited(90ms);
  feedback.frame_waited(0ms);
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 0ns);
}

TEST(SendFeedback, AWaitWithoutFramesCountsOnceItSpansATick) {
  SendFeedback feedback;
  const auto now = Clock::now();
  feedback.waiting_since(now - 300ms);
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 0ns);
  feedback.waiting_since(now - 700ms);
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 700ms);
  // Frames taken say more than a wait that may be for a frame not yet made.
  feedback.frame_waited(20ms);
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 20ms);
  feedback.waiting_since({});
  EXPECT_EQ(feedback.take_queue_delay(now, 500ms), 0ns);
}

TEST(SendFeedback, EncoderOutputOfATickTellsKeyframesApart) {
  SendFeedback feedback;
  feedback.frame_made(1000, false);
  feedback.frame_made(90'000, true);
  feedback.frame_made(500, false);
  const EncoderOutput output = feedback.take_output();
  EXPECT_EQ(output.bytes, 91'500u);
  EXPECT_EQ(output.delta_bytes, 1'500u);
  const EncoderOutput none = feedback.take_output();  // taken
  EXPECT_EQ(none.bytes, 0u);
}

// What went on the wire: every pass, the repeats counted apart as well.
TEST(SendFeedback, SentTrafficOfATickCountsRepairPasses) {
  SendFeedback feedback;
  feedback.passed_on(5, 6'000, false);
  feedback.passed_on(5, 6'000, true);
  feedback.passed_on(1, 300, false);
  const SentTraffic sent = feedback.take_sent();
  EXPECT_EQ(sent.datagrams, 11u);
  EXPECT_EQ(sent.bytes, 12'300u);
  EXPECT_EQ(sent.repair_bytes, 6'000u);
  const SentTraffic none = feedback.take_sent();
  EXPECT_EQ(none.datagrams, 0u);
  EXPECT_EQ(none.bytes, 0u);
}

TEST(SendFeedback, RttFloorIsTheLowestSampleOfATick) {
  SendFeedback feedback;
  EXPECT_EQ(feedback.take_rtt_floor(), 0ns);
  feedback.rtt_seen(40ms);
  feedback.rtt_seen(0ns);  // no sample yet: ignored
  feedback.rtt_seen(25ms);
  feedback.rtt_seen(60ms);
  EXPECT_EQ(feedback.take_rtt_floor(), 25ms);
  EXPECT_EQ(feedback.take_rtt_floor(), 0ns);  // taken
}

TEST(SendFeedback, ARequestWhileAKeyframeIsOnItsWayBringsNoOther) {
  SendFeedback feedback;
  const auto t0 = Clock::now();
  EXPECT_TRUE(feedback.keyframe_wanted(t0));
  // Asked for, not yet made, then made and still in the queue.
  EXPECT_FALSE(feedback.keyframe_wanted(t0 + 200ms));
  feedback.keyframe_taken();
  EXPECT_FALSE(feedback.keyframe_wanted(t0 + 2s));
  // Out of the queue: requests it already answers arrive for half a round trip.
  feedback.keyframe_sent(t0 + 2s, 80ms);
  EXPECT_FALSE(feedback.keyframe_wanted(t0 + 2s + 39ms));
  EXPECT_TRUE(feedback.keyframe_wanted(t0 + 2s + 40ms));
  EXPECT_FALSE(feedback.keyframe_wanted(t0 + 2s + 41ms));
}

}  // namespace
}  // namespace vesk
