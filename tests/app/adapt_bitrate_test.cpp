// The rate-control task over loopback QUIC: its ticks keep their schedule
// while datagrams pour in, and no keyframe request is lost to a tick.

#include "app/src/host/adapt_bitrate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/src/host/rate_control.h"
#include "app/src/protocol/video_datagram.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AdaptBitrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [host_end, viewer_end] = net.connect();
    host = std::move(host_end);
    viewer = std::move(viewer_end);
    task = spawn(net.runtime().executor(), adapt_bitrate(host, keyframe_requested, bitrate_target, stop));
  }
  void TearDown() override {
    stop->store(true);
    EXPECT_TRUE(net.runtime().block_on(timeout(5s, task.join())));
  }

  test::Loopback net;
  Connection host;
  Connection viewer;
  std::shared_ptr<std::atomic<bool>> keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target =
      std::make_shared<std::atomic<std::uint32_t>>(INITIAL_BITRATE);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  TaskHandle<void> task;
};

TEST_F(AdaptBitrateTest, EveryRequestArrivesAndTicksKeepTheirSchedule) {
  // One request at a time, each waited for, for about two and a half seconds:
  // several of them meet a tick. A request taken by a receive that lost a
  // race against the tick would never set the flag.
  std::vector<Clock::time_point> changes;
  std::uint32_t seen_rate = bitrate_target->load();
  const auto start = Clock::now();
  int requests = 0;
  while (Clock::now() - start < 2300ms) {
    ASSERT_EQ(viewer.send_datagram(keyframe_request_datagram()), DatagramSend::Sent);
    ++requests;
    const bool arrived = test::eventually([&] { return keyframe_requested->exchange(false); }, 2000ms);
    ASSERT_TRUE(arrived) << "request " << requests << " was lost";
    if (const std::uint32_t rate = bitrate_target->load(); rate != seen_rate) {
      seen_rate = rate;
      changes.push_back(Clock::now());
    }
    const std::uint8_t other[] = {0, 1, 2};  // not a request: ignored
    ASSERT_EQ(viewer.send_datagram(other), DatagramSend::Sent);
  }
  EXPECT_GT(requests, 100);
  // Loopback: a short round trip and no losses raise the rate by 5 % a tick,
  // the first tick at once; the rest 500 ms apart however busy the receive.
  ASSERT_GE(changes.size(), 4u) << "rate now " << bitrate_target->load();
  for (std::size_t i = 1; i < changes.size(); ++i) {
    const auto apart = changes[i] - changes[i - 1];
    EXPECT_GT(apart, 350ms) << i;
    EXPECT_LT(apart, 650ms) << i;
  }
  EXPECT_FALSE(task.is_finished());
}

// With the sender's feedback: once a request has gone to the capture thread,
// the next ones do not until the keyframe it brings has left.
TEST(AdaptBitrateFeedback, RequestsAKeyframeOnItsWayAnswersBringNoOther) {
  test::Loopback net;
  auto [host, viewer] = net.connect();
  auto keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  auto bitrate_target = std::make_shared<std::atomic<std::uint32_t>>(INITIAL_BITRATE);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto feedback = std::make_shared<SendFeedback>();
  auto task = spawn(net.runtime().executor(),
                    adapt_bitrate(host, keyframe_requested, bitrate_target, stop, feedback));
  const auto request = [&] {
    ASSERT_EQ(viewer.send_datagram(keyframe_request_datagram()), DatagramSend::Sent);
  };

  request();
  EXPECT_TRUE(test::eventually([&] { return keyframe_requested->exchange(false); }, 2000ms));
  request();  // the keyframe is not made yet
  feedback->keyframe_taken();
  request();  // it is in the send queue
  EXPECT_FALSE(test::eventually([&] { return keyframe_requested->load(); }, 300ms));
  feedback->keyframe_sent(Clock::now(), 0ms);
  request();
  EXPECT_TRUE(test::eventually([&] { return keyframe_requested->load(); }, 2000ms));

  stop->store(true);
  viewer.close(0, "bitti");
  EXPECT_TRUE(net.runtime().block_on(timeout(5s, task.join())));
}

TEST_F(AdaptBitrateTest, EndsWhenTheConnectionCloses) {
  viewer.close(0, "bitti");
  EXPECT_TRUE(net.runtime().block_on(timeout(5s, task.join())));
}

}  // namespace
}  // namespace vesk
