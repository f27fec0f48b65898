// The real host and viewer sessions across a veth pair between two network
// namespaces, sharing a moving X screen: every session keeps delivering
// pictures, on a clean link and with 1 % of the packets lost, and keeps them
// young on links of 10, 5 and 2 Mbit/s.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <thread>

#include "app/src/host/host_session.h"
#include "tests/app/picture_age.h"
#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"
#include "tests/support/xvfb_display.h"
#include "tests/veth/veth_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::MovingPicture;
using test::SteadyClock;
using test::VethPair;

constexpr auto SESSION_LENGTH = 10s;
constexpr auto LONGEST_GAP = 1500ms;
constexpr int SESSIONS = 10;
constexpr auto SETTLING = 10s;
constexpr auto SHAPED_LENGTH = 12s;
constexpr auto MAX_AGE_P95 = 400ms;
// From connecting to the first picture, on the slowest shaped link too.
constexpr auto FIRST_PICTURE_LIMIT = 1s;

class VethSessionTest : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {1920, 1080}; }

  void SetUp() override {
    // Under the sanitizer the video sender and frame assembly tests cover
    // this code.
    if (const auto why = test::make_veth_pair(veth_)) GTEST_SKIP() << *why;
    test::XvfbTest::SetUp();
    picture_.emplace();
  }
  void TearDown() override {
    picture_.reset();
    test::XvfbTest::TearDown();
    veth_.reset();
  }

  // One session of SESSION_LENGTH; fails when the pictures stop for longer
  // than LONGEST_GAP.
  void run_session(int number, int loss_per_mille) {
    // First in, last out: the seams and the link need it to the end.
    const std::unique_ptr<Runtime> runtime = test::link_runtime();
    auto probe = std::make_shared<test::DecodeProbe>();
    auto forced = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<test::SeamSocket> host_seam;
    std::shared_ptr<test::SeamSocket> viewer_seam;
    HostMedia system = system_host_media();
    auto screen = system.make_screen_source;
    test::VideoLink link(*runtime, test::probed_host_media(std::move(system), screen, forced), test::probed_viewer_media(probe),
                         veth_->host_socket(host_seam), veth_->viewer_socket(viewer_seam));
    ASSERT_EQ(link.failure(), "") << "session " << number;
    host_seam->loss_per_mille.store(loss_per_mille);
    viewer_seam->loss_per_mille.store(loss_per_mille);
    const auto counts_now = [&](std::chrono::milliseconds gap) {
      return fmt::format(
        "session {}: longest gap {} ms; viewer: packets in {} (full-size {}, lost at the seam {}), frames to the "
        "decoder {}, pictures {}, keyframe pictures {}; host: packets in {}, forced keyframes {}\n{}",
        number, gap.count(), viewer_seam->packets_in.load(), viewer_seam->full_packets_in.load(),
        viewer_seam->lost_in.load(), probe->frames(), probe->pictures(), probe->keyframe_pictures(),
        host_seam->packets_in.load(), forced->load(), veth_->viewer_udp_counters());
    };
    ASSERT_TRUE(eventually([&] { return probe->pictures() > 0; }, 30s)) << "no picture; " << counts_now(30s);
    const auto from = SteadyClock::now();
    std::this_thread::sleep_for(SESSION_LENGTH);
    const auto to = SteadyClock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(probe->longest_gap(from, to));
    const std::string counts = counts_now(gap);
    EXPECT_LE(gap, LONGEST_GAP) << counts;
    EXPECT_FALSE(link.viewer_finished()) << counts;
    std::fputs((counts + "\n").c_str(), stdout);
  }

  // One session on a link of `mbit` Mbit/s (the host's egress shaped with
  // tbf, `buffer` of queue) sharing a moving 1080p picture whose keyframes
  // are as large as a detailed desktop's. The first picture comes within
  // FIRST_PICTURE_LIMIT; after SETTLING, pictures keep coming and are young.
  void run_shaped_session(std::uint64_t mbit, std::chrono::milliseconds buffer) {
    ASSERT_TRUE(veth_->shape_host_egress(mbit * 1'000'000, buffer)) << "tc refused the shaping";
    const std::unique_ptr<Runtime> runtime = test::link_runtime();
    auto probe = std::make_shared<test::DecodeProbe>();
    auto ages = std::make_shared<test::PictureAgeProbe>();
    auto forced = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<test::SeamSocket> host_seam;
    std::shared_ptr<test::SeamSocket> viewer_seam;
    const auto start = SteadyClock::now();
    {
      test::VideoLink link(
          *runtime,
          test::aged_host_media(
              test::probed_host_media(system_host_media(), test::moving_screen(1920, 1080), forced),
              ages),
          test::aged_viewer_media(test::probed_viewer_media(probe), ages),
          veth_->host_socket(host_seam), veth_->viewer_socket(viewer_seam));
      ASSERT_EQ(link.failure(), "") << mbit << " Mbit/s";
      std::this_thread::sleep_until(start + SETTLING + SHAPED_LENGTH);
      EXPECT_FALSE(link.viewer_finished());
    }
    const auto from = start + SETTLING;
    const auto to = from + SHAPED_LENGTH;
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(probe->longest_gap(from, to));
    const auto pictures = ages->pictures();
    const auto p95 = test::age_percentile(pictures, from, to, 95);
    std::string rates;
    for (const auto& r : ages->rates()) {
      rates += fmt::format(" {:.2f}@{:.1f}s", r.bitrate / 1e6,
                           std::chrono::duration<double>(r.at - start).count());
    }
    ASSERT_FALSE(pictures.empty()) << mbit << " Mbit/s: no picture";
    const auto first_picture = std::chrono::duration_cast<std::chrono::milliseconds>(pictures.front().decoded - start);
    const std::string counts = fmt::format(
        "{} Mbit/s, {} ms buffer: first picture after {} ms, longest gap {} ms, age p50 {} ms p95 {} ms, pictures {}, "
        "forced keyframes {}; targets{}",
        mbit, buffer.count(), first_picture.count(), gap.count(), test::age_percentile(pictures, from, to, 50).count(),
        p95.count(), probe->pictures(), forced->load(), rates);
    EXPECT_LE(first_picture, FIRST_PICTURE_LIMIT) << counts;
    EXPECT_LE(gap, LONGEST_GAP) << counts;
    EXPECT_LT(p95, MAX_AGE_P95) << counts;
    std::fputs((counts + "\n").c_str(), stdout);
  }

  std::optional<VethPair> veth_;
  std::optional<MovingPicture> picture_;
};

TEST_F(VethSessionTest, EverySessionKeepsShowingPictures) {
  for (int session = 1; session <= SESSIONS; ++session) run_session(session, 0);
}

TEST_F(VethSessionTest, EverySessionKeepsShowingPicturesWithOnePercentLoss) {
  // No netem in every kernel: the sockets' own seams lose the packets.
  for (int session = 1; session <= SESSIONS; ++session) run_session(session, 10);
}

// A path slower than the bit rate the session starts with, behind the
// buffer of its bottleneck: a short one, or a deeper one as many home routers
// have, which a rate that overshoots fills before any packet is lost.
struct ShapedPath {
  std::uint64_t mbit;
  std::chrono::milliseconds buffer;
};

void PrintTo(const ShapedPath& path, std::ostream* out) {
  *out << path.mbit << " Mbit/s, " << path.buffer.count() << " ms buffer";
}

class VethShapedSessionTest : public VethSessionTest, public ::testing::WithParamInterface<ShapedPath> {};

// The host keeps no standing queue and its rate falls to what the path carries.
TEST_P(VethShapedSessionTest, ShapedPathKeepsThePictureLive) { run_shaped_session(GetParam().mbit, GetParam().buffer); }

INSTANTIATE_TEST_SUITE_P(RateByBuffer, VethShapedSessionTest,
                         ::testing::Values(ShapedPath{10, 60ms}, ShapedPath{5, 60ms}, ShapedPath{2, 60ms},
                                           ShapedPath{10, 100ms}, ShapedPath{5, 100ms}, ShapedPath{2, 100ms}),
                         [](const auto& info) {
                           return fmt::format("{}Mbit_{}ms", info.param.mbit, info.param.buffer.count());
                         });

}  // namespace
}  // namespace vesk
