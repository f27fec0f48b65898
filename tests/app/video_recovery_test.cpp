// A lost chunk costs a fraction of a second of picture at most: the real
// host and viewer sessions, real encoder and decoder, over loopback QUIC with
// a socket seam that loses one chunk now and then, and sometimes what the
// viewer sends for a while after.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::SteadyClock;

constexpr auto RECOVERY_LIMIT = 1500ms;

class VideoRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link.emplace(*runtime, test::probed_host_media(doubles.host_media(), test::moving_screen(640, 480), forced),
                 test::probed_viewer_media(probe), test::loopback_seam(host_seam), test::loopback_seam(viewer_seam));
    ASSERT_EQ(link->failure(), "");
    // Past the handshake's path probes: from here on every full-size packet
    // that reaches the viewer carries a video chunk.
    ASSERT_TRUE(eventually([&] { return probe->pictures() >= 20; }, 20s)) << probe->pictures();
  }

  // After `every` more pictures, loses one chunk (and, with `mute`, what the
  // viewer sends right after). The time from the loss to the next picture
  // decoded from a keyframe; none when none came within 3 s.
  std::optional<SteadyClock::duration> lose_chunk(std::size_t every, SteadyClock::duration mute = {}) {
    const std::size_t shown = probe->pictures();
    EXPECT_TRUE(eventually([&] { return probe->pictures() >= shown + every; }, 10s)) << "no pictures";
    viewer_seam->drop_next_full_packet(mute);
    EXPECT_TRUE(eventually([&] { return !viewer_seam->drop_pending(); }, 5s)) << "no chunk to lose";
    const auto lost_at = viewer_seam->last_drop();
    std::optional<SteadyClock::time_point> recovered;
    eventually([&] { return (recovered = probe->keyframe_picture_after(lost_at)).has_value(); }, 3s);
    if (!recovered) return std::nullopt;
    return *recovered - lost_at;
  }

  // After `every` more pictures, loses one chunk. The longest time without a
  // new picture from the loss until `every` pictures later: the chunk goes
  // again and the viewer, holding its frame for it, goes on.
  SteadyClock::duration gap_after_loss(std::size_t every) {
    const std::size_t shown = probe->pictures();
    EXPECT_TRUE(eventually([&] { return probe->pictures() >= shown + every; }, 10s)) << "no pictures";
    viewer_seam->drop_next_full_packet();
    EXPECT_TRUE(eventually([&] { return !viewer_seam->drop_pending(); }, 5s)) << "no chunk to lose";
    const auto lost_at = viewer_seam->last_drop();
    const std::size_t at_loss = probe->pictures();
    eventually([&] { return probe->pictures() >= at_loss + every; }, 10s);
    return probe->longest_gap(lost_at, SteadyClock::now());
  }

  std::string counts() const {
    return fmt::format("pictures {}, keyframe pictures {}, forced keyframes {}, viewer packets in {} (lost {})",
                       probe->pictures(), probe->keyframe_pictures(), forced->load(), viewer_seam->packets_in.load(),
                       viewer_seam->lost_in.load());
  }

  // First in, last out: the seams and the link need it to the end.
  std::unique_ptr<Runtime> runtime = test::link_runtime();
  test::MediaDoubles doubles;
  std::shared_ptr<test::DecodeProbe> probe = std::make_shared<test::DecodeProbe>();
  std::shared_ptr<std::atomic<int>> forced = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<test::SeamSocket> host_seam;
  std::shared_ptr<test::SeamSocket> viewer_seam;
  std::optional<test::VideoLink> link;
};

TEST_F(VideoRecoveryTest, ALostChunkGoesAgainAndCostsNoKeyframe) {
#if defined(__SANITIZE_ADDRESS__)
  // Twenty timed recoveries with the real codec beside a parallel sanitized
  // suite measure the machine's load; the normal build times them.
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  // About two losses a second, each filled by the chunk sent again rather
  // than by a keyframe (a loaded machine may still let one or two run late).
  const int forced_before = forced->load();
  constexpr int LOSSES = 20;
  for (int loss = 1; loss <= LOSSES; ++loss) {
    const auto gap = gap_after_loss(8);
    EXPECT_LE(gap, RECOVERY_LIMIT) << "loss " << loss << "; " << counts();
  }
  EXPECT_LT(forced->load() - forced_before, LOSSES / 4) << counts();
  EXPECT_FALSE(link->viewer_finished());
}

// A loss the host learns of too late to send the chunk again in time (what
// the viewer sends is lost for longer than it holds a frame): the viewer
// asks for a keyframe, and that request is lost too. The picture comes back
// from a later request, or from the host's own finding that the frame was
// lost, within the recovery limit of the silence's end.
TEST_F(VideoRecoveryTest, ALossFoundTooLateBringsAKeyframeThoughTheRequestWasLost) {
  constexpr auto MUTE = 600ms;
  for (int loss = 1; loss <= 2; ++loss) {
    const int forced_before = forced->load();
    const auto took = lose_chunk(40, MUTE);
    ASSERT_TRUE(took) << "loss " << loss << " froze the picture; " << counts();
    EXPECT_LE(*took, MUTE + RECOVERY_LIMIT) << "loss " << loss << "; " << counts();
    EXPECT_GT(forced->load(), forced_before) << "loss " << loss << "; " << counts();
    EXPECT_GT(viewer_seam->muted_out.load(), 0u);
    EXPECT_GT(*took, MUTE) << counts();
  }
}

// The encoder's first picture never leaves the host, as if its every chunk
// were lost on the way.
class FirstPictureLost final : public H264Encoder {
 public:
  explicit FirstPictureLost(std::unique_ptr<H264Encoder> inner) : inner_(std::move(inner)) {}
  Status set_bitrate(std::uint32_t bitrate) override { return inner_->set_bitrate(bitrate); }
  Status force_keyframe() override { return inner_->force_keyframe(); }
  Result<std::vector<std::vector<std::uint8_t>>> encode(
      std::span<const std::uint8_t> bgra) override {
    auto packets = inner_->encode(bgra);
    if (packets && std::exchange(first_, false)) return std::vector<std::vector<std::uint8_t>>{};
    return packets;
  }

 private:
  std::unique_ptr<H264Encoder> inner_;
  bool first_ = true;
};

// A still screen whose first keyframe is lost: no later frame shows the gap,
// so the viewer asks on its own and the host answers from the last image.
TEST(StillScreenRecovery, LostFirstKeyframeIsShownOnceTheViewerAsks) {
  std::unique_ptr<Runtime> runtime = test::link_runtime();
  test::MediaDoubles doubles;
  doubles.screen->steps = {{test::ScreenScript::Step::Kind::Image, 320, 240}};
  doubles.screen->still_when_done = true;
  auto probe = std::make_shared<test::DecodeProbe>();
  auto forced = std::make_shared<std::atomic<int>>(0);
  HostMedia host_media = test::probed_host_media(doubles.host_media(),
                                                 doubles.host_media().make_screen_source, forced);
  host_media.make_encoder = [make = host_media.make_encoder](
                                std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
    VESK_TRY_ASSIGN(auto inner, make(w, h, fps, bitrate));
    return std::unique_ptr<H264Encoder>(std::make_unique<FirstPictureLost>(std::move(inner)));
  };
  std::shared_ptr<test::SeamSocket> host_seam;
  std::shared_ptr<test::SeamSocket> viewer_seam;
  std::optional<test::VideoLink> link;
  link.emplace(*runtime, std::move(host_media), test::probed_viewer_media(probe),
               test::loopback_seam(host_seam), test::loopback_seam(viewer_seam));
  ASSERT_EQ(link->failure(), "");

  ASSERT_TRUE(eventually([&] { return probe->pictures() >= 1; }, 5s));
  EXPECT_GE(forced->load(), 1);
  EXPECT_TRUE(probe->events().front().keyframe);
  EXPECT_TRUE(eventually(
      [&] { return link->viewer().status->get() == ViewerStatus::zividaved(320, 240); }));
}

}  // namespace
}  // namespace vesk
