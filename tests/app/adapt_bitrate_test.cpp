// The rate-control task over loopback QUIC: every tick is taken while
// datagrams pour in, and no keyframe request is lost to a tick.

#include "app/src/host/adapt_bitrate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/src/host/rate_control.h"
#include "app/src/protocol/video_datagram.h"
#include "base/channel.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ticks driven by the test: the task takes the next one when it is sent,
// tick n at n half seconds after the start.
struct TestTicks {
  TestTicks() {
    auto [tx, rx] = unbounded_channel<int>();
    send = std::move(tx);
    receive = std::make_shared<Receiver<int>>(std::move(rx));
  }
  RateTicks ticks() {
    return [receive = receive, asked = asked,
            start = Clock::now()]() -> asio::awaitable<std::optional<Clock::time_point>> {
      asked->fetch_add(1);
      const auto n = co_await receive->receive();
      if (!n) co_return std::nullopt;
      co_return start + *n * RATE_CONTROL_INTERVAL;
    };
  }
  Sender<int> send;
  std::shared_ptr<Receiver<int>> receive;
  // How often the task has waited for a tick: once more than ticks sent when
  // the last one has been dealt with.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
};

class AdaptBitrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [host_end, viewer_end] = net.connect();
    host = std::move(host_end);
    viewer = std::move(viewer_end);
  }
  // Ticks on its own schedule, or at each `tick` when `driven`.
  void start(std::shared_ptr<SendFeedback> feedback = nullptr, bool driven = false) {
    task = spawn(net.runtime().executor(), adapt_bitrate(host, keyframe_requested, bitrate_target, stop,
                                                         std::move(feedback), driven ? ticks.ticks() : nullptr));
  }
  // Sends tick `n` (counted from 1) and waits until the task has dealt with it.
  void tick(int n) {
    ASSERT_EQ(ticks.send.try_send(n), TrySend::Sent);
    ASSERT_TRUE(test::eventually([&] { return ticks.asked->load() == n + 1; }, 5000ms)) << "tick " << n;
  }
  void request() { ASSERT_EQ(viewer.send_datagram(keyframe_request_datagram()), DatagramSend::Sent); }
  void TearDown() override {
    stop->store(true);
    ticks.send.try_send(0);
    EXPECT_TRUE(net.runtime().block_on(timeout(5s, task.join())));
  }

  test::Loopback net;
  Connection host;
  Connection viewer;
  std::shared_ptr<std::atomic<bool>> keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target =
      std::make_shared<std::atomic<std::uint32_t>>(INITIAL_BITRATE);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  TestTicks ticks;
  TaskHandle<void> task;
};

// Every tick is taken however busy the receive, and no request is lost to a
// tick. Each tick goes out among requests, each request waited for: a request
// taken by a receive that lost a race against the tick would never set the
// flag, and a tick starved by the receive would never be taken.
TEST_F(AdaptBitrateTest, EveryRequestArrivesAndEveryTickIsTaken) {
  start(nullptr, true);
  int requests = 0;
  for (int n = 1; n <= 6; ++n) {
    for (int i = 0; i < 20; ++i) {
      if (i == 10) {
        ASSERT_EQ(ticks.send.try_send(n), TrySend::Sent);
      }
      request();
      ++requests;
      const bool arrived = test::eventually([&] { return keyframe_requested->exchange(false); }, 2000ms);
      ASSERT_TRUE(arrived) << "request " << requests << " was lost";
      const std::uint8_t other[] = {0, 1, 2};  // not a request: ignored
      ASSERT_EQ(viewer.send_datagram(other), DatagramSend::Sent);
    }
    ASSERT_TRUE(test::eventually([&] { return ticks.asked->load() == n + 1; }, 5000ms)) << "tick " << n;
  }
  // Loopback: no queue and no losses, so the ticks raise the rate.
  EXPECT_GT(bitrate_target->load(), INITIAL_BITRATE);
  EXPECT_FALSE(task.is_finished());
}

// The sender's record reaches the decision: ticks over which the encoder
// made little keep the rate, ticks of a busy screen that the path carried
// raise it.
TEST_F(AdaptBitrateTest, AStillScreenKeepsTheRateABusyOneRaisesIt) {
  auto feedback = std::make_shared<SendFeedback>();
  start(feedback, true);
  std::int64_t delivered = 0;
  const auto made = [&](std::size_t frame_bytes) {
    for (int i = 0; i < 7; ++i) {
      feedback->frame_made(frame_bytes, false);
      feedback->passed_on(frame_bytes / 1200 + 1, frame_bytes, false);
      delivered += static_cast<std::int64_t>(frame_bytes);
    }
    feedback->delivered(delivered);
  };
  for (int n = 1; n <= 4; ++n) {
    made(300);  // a still screen
    tick(n);
  }
  EXPECT_EQ(bitrate_target->load(), INITIAL_BITRATE);
  // Busy at the target (6 Mbit/s: 375 kB a tick); a tick may meet a passing
  // queue on a loaded machine, not all of them.
  for (int n = 5; n <= 10; ++n) {
    made(60'000);
    tick(n);
  }
  EXPECT_GT(bitrate_target->load(), INITIAL_BITRATE);
}

// With the sender's feedback: once a request has gone to the capture thread,
// the next ones do not until the keyframe it brings has left.
TEST_F(AdaptBitrateTest, RequestsAKeyframeOnItsWayAnswersBringNoOther) {
  auto feedback = std::make_shared<SendFeedback>();
  start(feedback);
  request();
  EXPECT_TRUE(test::eventually([&] { return keyframe_requested->exchange(false); }, 2000ms));
  request();  // the keyframe is not made yet
  ASSERT_TRUE(test::eventually([&] { return feedback->requests_heard() == 2; }, 5000ms));
  feedback->keyframe_taken();
  // It is in the send queue. The task sets the flag for a request before it
  // looks at the next one: once the last has been looked at, any before it
  // that went through shows.
  request();
  request();
  ASSERT_TRUE(test::eventually([&] { return feedback->requests_heard() == 4; }, 5000ms));
  EXPECT_FALSE(keyframe_requested->load());
  feedback->keyframe_sent(Clock::now(), 0ms);
  request();
  EXPECT_TRUE(test::eventually([&] { return keyframe_requested->load(); }, 2000ms));
}

TEST_F(AdaptBitrateTest, EndsWhenTheConnectionCloses) {
  start();
  viewer.close(0, "bitti");
  EXPECT_TRUE(net.runtime().block_on(timeout(5s, task.join())));
}

}  // namespace
}  // namespace vesk
