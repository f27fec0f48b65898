// The relay host and the relay viewer through a relay, with the real H.264
// encoder and decoder and a busy, moving 1080p screen: the host in one
// network namespace, the relay and the viewer in another, joined by a veth
// pair whose host end may be shaped like a slow uplink. Every session shows
// its first picture soon after the approval and then keeps showing fresh ones.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "app/src/relay/relay_host.h"
#include "app/src/relay/relay_viewer.h"
#include "relay/src/lib/relay_message.h"
#include "tests/app/detailed_screen.h"
#include "tests/app/picture_age.h"
#include "tests/app/session_doubles.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_relay.h"
#include "tests/veth/veth_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = test::PictureAgeProbe::Clock;
using test::eventually;

constexpr auto FIRST_PICTURE_LIMIT = 3s;
constexpr auto SETTLING = 10s;
constexpr auto SESSION_LENGTH = 10s;
constexpr auto LONGEST_GAP = 1500ms;
constexpr auto AGE_P95_LIMIT = 400ms;
constexpr int SESSIONS = 3;
// Fewer, to keep the serial veth stage short.
constexpr int DEEP_BUFFER_SESSIONS = 2;
// The relay's end of the veth pair.
const char* const RELAY_ADDRESS = "10.201.0.2";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class RelayVethTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the sanitizer the tunnel and relay tests cover this code.
    if (const auto why = test::make_veth_pair(veth_)) GTEST_SKIP() << *why;
    std::optional<Result<std::unique_ptr<test::TestRelay>>> started;
    ASSERT_TRUE(veth_->in_viewer_namespace([&] {
      started = test::TestRelay::start({.address = asio::ip::make_address_v4(RELAY_ADDRESS)});
    }));
    ASSERT_TRUE(started && *started) << (started ? started->error().describe() : "");
    relay_ = std::move(*started).value();
  }

  void TearDown() override {
    if (relay_) relay_->stop();
    relay_.reset();
    veth_.reset();
  }

  // One relay session from the approval until SETTLING + SESSION_LENGTH later.
  void run_session(int number) {
    auto ages = std::make_shared<test::PictureAgeProbe>();
    HostMedia media = doubles_.host_media();
    media.make_screen_source = test::detailed_screen(1920, 1080);
    media.make_encoder = system_host_media().make_encoder;
    HostEnvironment env{dir_.path(),
                        HostSessionOptions{test::aged_host_media(std::move(media), ages)}};

    std::optional<RelayHostHandle> host;
    ASSERT_TRUE(veth_->in_host_namespace([&] {
      host = start_relay_host(relay_->address_text(), relay_->pin(), "", "123456", false,
                              std::move(env));
    }));
    const Fingerprint code = *parse_hex32(host->device_code);
    ASSERT_TRUE(relay_->wait_for_registration(host_id_from_fingerprint(code)))
        << "session " << number << ": " << host->status->get().text;

    std::optional<ViewerHandle> viewer;
    auto cancel = oneshot<Unit>();
    ASSERT_TRUE(veth_->in_viewer_namespace([&] {
      viewer = start_relay_viewer(
          relay_->address_text(), relay_->pin(), code, "", "123456", "izleyici", [] {},
          std::move(cancel.second), test::aged_viewer_media(system_viewer_media(), ages));
    }));
    ASSERT_TRUE(eventually([&] { return host->approval_pending->load(); }, 20s))
        << "session " << number << ": " << viewer->status->get().text;
    host->answer_approval(true);
    const auto approved = Clock::now();

    const auto first_picture = [&]() -> std::optional<Clock::time_point> {
      const auto pictures = ages->pictures();
      if (pictures.empty()) return std::nullopt;
      return pictures.front().decoded;
    };
    const bool pictured = eventually([&] { return first_picture().has_value(); }, 30s);
    std::this_thread::sleep_until(approved + SETTLING);
    const auto from = Clock::now();
    std::this_thread::sleep_for(SESSION_LENGTH);
    const auto to = Clock::now();

    const auto pictures = ages->pictures();
    Clock::time_point last = from;
    Clock::duration gap{0};
    std::size_t shown = 0;
    for (const auto& p : pictures) {
      if (p.decoded < from || p.decoded > to) continue;
      gap = std::max(gap, p.decoded - last);
      last = p.decoded;
      ++shown;
    }
    gap = std::max(gap, to - last);
    const auto p50 = test::age_percentile(pictures, from, to, 50);
    const auto p95 = test::age_percentile(pictures, from, to, 95);
    std::size_t keyframes = 0;
    for (const auto& e : ages->encodes()) keyframes += e.keyframe ? 1 : 0;
    std::uint32_t rate = 0;
    if (const auto rates = ages->rates(); !rates.empty()) rate = rates.back().bitrate;
    const std::string counts = fmt::format(
        "session {}: first picture {} after the approval; then over {} s: {} pictures, longest gap "
        "{:.0f} ms, "
        "age p50 {} ms p95 {} ms; keyframes encoded {}, last rate {} bit/s; relay forwarded {} "
        "datagrams",
        number,
        first_picture() ? fmt::format("{:.0f} ms", ms(*first_picture() - approved)) : "never",
        std::chrono::duration_cast<std::chrono::seconds>(SESSION_LENGTH).count(), shown, ms(gap),
        p50.count(), p95.count(), keyframes, rate, relay_->datagrams_forwarded());
    std::fputs((counts + "\n").c_str(), stdout);

    EXPECT_TRUE(pictured) << counts;
    if (pictured) {
      EXPECT_LE(*first_picture() - approved, FIRST_PICTURE_LIMIT) << counts;
    }
    EXPECT_LE(gap, LONGEST_GAP) << counts;
    EXPECT_LT(p95, AGE_P95_LIMIT) << counts;
    EXPECT_EQ(viewer->status->get().kind, ViewerStatus::Kind::Zividaved) << counts;

    viewer->stop->store(true);
    EXPECT_TRUE(eventually([&] { return host->ended->load(); }, 20s)) << "session " << number;
    EXPECT_TRUE(eventually(
        [&] { return viewer->status.use_count() == 1 && viewer->frame_buffer.use_count() == 1; },
        20s))
        << "session " << number;
  }

  std::optional<test::VethPair> veth_;
  std::unique_ptr<test::TestRelay> relay_;
  test::TempDir dir_;
  test::MediaDoubles doubles_;
};

// The host's uplink: as fast as the pair, or 5 Mbit/s behind the buffer of
// its bottleneck, a short one or a deeper one where an overshooting rate
// queues pictures before any packet is lost.
struct Uplink {
  const char* name;
  std::uint64_t bits_per_second;  // 0: not shaped
  std::chrono::milliseconds buffer;
  int sessions;
};

void PrintTo(const Uplink& uplink, std::ostream* out) { *out << uplink.name << ", " << uplink.sessions << " sessions"; }

class RelayUplinkTest : public RelayVethTest, public ::testing::WithParamInterface<Uplink> {};

TEST_P(RelayUplinkTest, EverySessionKeepsShowingFreshPictures) {
  const Uplink& uplink = GetParam();
  if (uplink.bits_per_second > 0) {
    ASSERT_TRUE(veth_->shape_host_egress(uplink.bits_per_second, uplink.buffer));
  }
  for (int session = 1; session <= uplink.sessions; ++session) run_session(session);
}

INSTANTIATE_TEST_SUITE_P(RateByBuffer, RelayUplinkTest,
                         ::testing::Values(Uplink{"Unshaped", 0, 0ms, SESSIONS},
                                           Uplink{"FiveMegabit60ms", 5'000'000, 60ms, SESSIONS},
                                           Uplink{"FiveMegabit100ms", 5'000'000, 100ms, DEEP_BUFFER_SESSIONS}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
