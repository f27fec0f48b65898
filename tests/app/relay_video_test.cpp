// The relay host and the relay viewer with the real H.264 encoder and decoder
// and a moving 1080p screen, through the loopback test relay: how soon the
// first picture follows the host's approval, and what it waited for.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/app/detailed_screen.h"
#include "tests/app/picture_age.h"
#include "tests/app/relay_fixture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using SteadyClock = std::chrono::steady_clock;

// Runs a host and a viewer in one process, with the media of both wrapped around the same probe,
// which collects the host's encodes and the viewer's decoded pictures. The test approves the
// viewer itself, polls until the probe holds a picture, then combines the probe's records with its
// own clock readings into one timeline. That line is printed before the result is asserted, so a
// run without a picture still shows how far it got. The limit applies to the decode time, not to
// the shown time.
constexpr auto FIRST_PICTURE_LIMIT = 3s;

class RelayVideoTest : public test::RelayFixture {
 protected:
  // A skip raised in SetUp keeps the test body from running at all.
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // 1080p colour conversion and encoding under the sanitizer would measure
    // the sanitizer; the tunnel tests cover this path there.
    GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  }

  // Starts from the fixture's doubles and replaces just the screen and the encoder. The probe
  // wraps the result last, so it is handed the real encoder and not the double.
  HostMedia host_media() {
    HostMedia media = doubles.host_media();
    media.make_screen_source = test::detailed_screen(1920, 1080);
    media.make_encoder = system_host_media().make_encoder;
    return test::aged_host_media(std::move(media), ages);
  }

  // Takes the first match in stored order, and gives nullopt when no picture was decoded at or
  // after the given time.
  std::optional<SteadyClock::time_point> first_picture_after(SteadyClock::time_point since) const {
    for (const auto& p : ages->pictures()) {
      if (p.decoded >= since) return p.decoded;
    }
    return std::nullopt;
  }

  std::shared_ptr<test::PictureAgeProbe> ages = std::make_shared<test::PictureAgeProbe>();
};

// Negative when the second time is the earlier one.
double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST_F(RelayVideoTest, FirstPictureFollowsTheApprovalAtOnce) {
  start_relay();
  RelayHostHandle host =
      start_relay_host(relay->address_text(), relay->pin(), "anahtar", "123456", false,
                       HostEnvironment{dir.path(), HostSessionOptions{host_media()}});
  ASSERT_TRUE(relay->wait_for_registration(host_id_of(host)));

  auto cancel = oneshot<Unit>();
  const auto started = SteadyClock::now();
  ViewerHandle viewer = start_relay_viewer(
      relay->address_text(), relay->pin(), code_of(host), "anahtar", "123456", "izleyici", [] {},
      std::move(cancel.second), test::aged_viewer_media(system_viewer_media(), ages));
  ASSERT_TRUE(eventually([&] { return host.approval_pending->load(); }, 20s))
      << viewer.status->get().text;
  const auto asked = SteadyClock::now();
  host.answer_approval(true);
  // Read after the answer is given, so a picture decoded in between gives a slightly negative time
  // and still meets the limit.
  const auto approved = SteadyClock::now();

  // The window leaves "Kimlik doğrulanıyor…" with the first stored picture.
  std::optional<SteadyClock::time_point> first_shown;
  const bool pictured = eventually(
      [&] {
        // Sampled once per poll, so it is only as fine as the polling. If the probe has a picture
        // before the counter rises, polling ends and the timeline says "never".
        if (!first_shown && viewer.frames_received->load() > 0) first_shown = SteadyClock::now();
        return !ages->pictures().empty();
      },
      30s);
  const std::optional<SteadyClock::time_point> first_picture = first_picture_after(started);
  std::size_t keyframes = 0;
  std::size_t largest = 0;
  for (const auto& e : ages->encodes()) {
    if (!e.keyframe) continue;
    ++keyframes;
    largest = std::max(largest, e.bytes);
  }
  const auto since_approval = [&](const std::optional<SteadyClock::time_point>& t) {
    return t ? fmt::format("{:.0f} ms", ms_between(approved, *t)) : std::string("never");
  };
  const std::string timeline = fmt::format(
      "inner connection and prompt {:.0f} ms after connecting; after the approval: first picture "
      "decoded {}, shown {}; keyframes encoded {} (largest {} bytes); datagrams the relay "
      "forwarded {}",
      ms_between(started, asked), since_approval(first_picture), since_approval(first_shown),
      keyframes, largest, relay->datagrams_forwarded());
  std::fputs((timeline + "\n").c_str(), stdout);
  ASSERT_TRUE(pictured) << timeline;
  EXPECT_LE(*first_picture - approved, FIRST_PICTURE_LIMIT) << timeline;

  // Only the viewer is stopped; the host has to end by itself once its viewer is gone.
  viewer.stop->store(true);
  EXPECT_TRUE(eventually([&] { return viewer_ended(viewer); }, 20s));
  EXPECT_TRUE(eventually([&] { return host_ended(host); }, 20s));
}

}  // namespace
}  // namespace vesk
