// The real host and viewer sessions on links as homes have them: loss on a
// link that also has a rate limit, a delay that jitters as a busy Wi-Fi hop
// makes it, and a spell of congestion. A veth pair between two network
// namespaces, the host's uplink shaped with tc tbf, packets lost at random
// as they come in (nftables), a forwarder holding each datagram each way.
// The host shares a busy synthetic 1080p screen.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tests/veth/path_session.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = test::PathSession::Clock;

constexpr auto MAX_AGE_P95 = 400ms;
constexpr auto LONGEST_GAP = 1s;

class BottleneckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the sanitizer the rate control and video sender tests cover this code.
    if (const auto why = test::make_veth_pair(veth_)) GTEST_SKIP() << *why;
  }
  void TearDown() override { veth_.reset(); }

  std::optional<test::VethPair> veth_;
};

struct LossyBottleneck {
  Clock::duration age_p95{};
  Clock::duration longest_gap{};
  std::uint64_t lost = 0;
  bool viewer_finished = false;
  std::string figures;
};

// One packet in a hundred lost each way on a link that is also the
// bottleneck, behind a home router's 100 ms of buffer, measured from 10 s to
// 30 s into the session.
LossyBottleneck run_lossy_bottleneck(test::VethPair& veth, std::uint64_t mbit) {
  LossyBottleneck result;
  if (!veth.shape_host_egress(mbit * 1'000'000, 100ms)) {
    result.figures = "tc refused the shaping";
    return result;
  }
  if (!veth.lose_incoming(10)) {
    result.figures = "nft refused the loss";
    return result;
  }
  {
    test::PathSession session(veth, 0ms, test::moving_screen(1920, 1080));
    if (!session.failure().empty()) {
      result.figures = session.failure();
      result.viewer_finished = true;
    } else {
      const auto from = session.start() + 10s;
      const auto to = session.start() + 30s;
      std::this_thread::sleep_until(to);
      result.age_p95 = test::age_percentile(session.probes().ages->pictures(), from, to, 95);
      result.longest_gap = session.probes().decodes->longest_gap(from, to);
      result.lost = veth.lost_incoming();
      result.viewer_finished = session.viewer_finished();
      result.figures = fmt::format("{} Mbit/s: ", mbit) + session.figures(from, to) +
                       fmt::format("; packets lost {}", result.lost) + "; targets" + session.targets();
    }
  }
  veth.lose_incoming(0);
  veth.shape_host_egress(0);
  std::fputs((result.figures + "\n").c_str(), stdout);
  return result;
}

// Whatever the host sends to repair the losses must fit beside the stream,
// or the pictures wait behind it.
TEST_F(BottleneckTest, LossBehindABottleneckKeepsThePictureYoung) {
  for (const std::uint64_t mbit : {10, 5}) {
    SCOPED_TRACE(fmt::format("{} Mbit/s, 1 % loss each way", mbit));
    const auto run = run_lossy_bottleneck(*veth_, mbit);
    EXPECT_LT(run.age_p95, MAX_AGE_P95) << run.figures;
    EXPECT_GT(run.lost, 0u) << run.figures;
    EXPECT_FALSE(run.viewer_finished) << run.figures;
  }
}

// A frame that loses a chunk waits for it to come again, not for a keyframe.
TEST_F(BottleneckTest, LossBehindABottleneckCostsNoFreeze) {
  for (const std::uint64_t mbit : {10, 5}) {
    SCOPED_TRACE(fmt::format("{} Mbit/s, 1 % loss each way", mbit));
    const auto run = run_lossy_bottleneck(*veth_, mbit);
    EXPECT_LE(run.longest_gap, LONGEST_GAP) << run.figures;
    EXPECT_FALSE(run.viewer_finished) << run.figures;
  }
}

// A delay that varies by up to 30 ms each way, drawn afresh every 20 ms,
// with no rate limit and no loss: no queue grows, so the rate holds what the
// same path with a steady delay reaches, and does not drift down.
TEST_F(BottleneckTest, JitterWithoutAQueueKeepsTheRate) {
  struct Path {
    const char* name;
    test::ForwarderDelay each_way;
  };
  const Path paths[] = {
      {"steady", {.base = 15ms}},
      {"jittering", {.base = 15ms, .jitter = 30ms, .redraw = 20ms}},
  };
  double steady = 0;
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    test::PathSession session(*veth_, path.each_way, test::moving_screen(1920, 1080));
    ASSERT_EQ(session.failure(), "");
    const auto from = session.start() + 30s;
    const auto to = session.start() + 60s;
    std::this_thread::sleep_until(to);
    const auto& probes = session.probes();
    const double mean = probes.mean_target(from, to);
    const double early = probes.mean_target(from, from + 10s);
    const double late = probes.mean_target(to - 10s, to);
    const std::string figures =
        fmt::format(
            "{}: mean target over the last 30 s {:.2f} Mbit/s (first third {:.2f}, last {:.2f}); ",
            path.name, mean / 1e6, early / 1e6, late / 1e6) +
        session.figures(from, to) + "; targets" + session.targets();
    EXPECT_FALSE(session.viewer_finished()) << figures;
    std::fputs((figures + "\n").c_str(), stdout);
    if (path.each_way.jitter.count() == 0) {
      steady = mean;
      continue;
    }
    EXPECT_GE(mean, 0.7 * steady) << figures
                                  << fmt::format("; steady path {:.2f} Mbit/s", steady / 1e6);
    // A rate that sinks tick by tick reaches the floor sooner or later.
    EXPECT_GE(late, 0.85 * early) << figures;
  }
}

// Ten seconds at 3 Mbit/s on a path of about 0, 80 and 200 ms round trip:
// the host lowers its rate and lets queued frames go rather than show
// seconds of old pictures, so the picture never stops for long.
TEST_F(BottleneckTest, ACongestionSpellCostsNoFreeze) {
  for (const auto round_trip : {0ms, 80ms, 200ms}) {
    SCOPED_TRACE(fmt::format("round trip {} ms", round_trip.count()));
    test::PathSession session(*veth_, round_trip, test::moving_screen(1920, 1080));
    ASSERT_EQ(session.failure(), "");
    std::this_thread::sleep_until(session.start() + 12s);
    ASSERT_TRUE(veth_->shape_host_egress(3'000'000)) << "tc refused the shaping";
    std::this_thread::sleep_until(session.start() + 22s);
    veth_->shape_host_egress(0);
    const auto from = session.start() + 10s;
    const auto to = session.start() + 32s;
    std::this_thread::sleep_until(to);
    const auto gap = session.probes().decodes->longest_gap(from, to);
    const std::string figures = fmt::format("{} ms: ", round_trip.count()) +
                                session.figures(from, to) + "; targets" + session.targets();
    EXPECT_LT(gap, LONGEST_GAP) << figures;
    EXPECT_FALSE(session.viewer_finished()) << figures;
    std::fputs((figures + "\n").c_str(), stdout);
  }
}

}  // namespace
}  // namespace vesk
