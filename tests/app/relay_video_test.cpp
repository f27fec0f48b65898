// The relay host and the relay viewer with the real H.264 encoder and decoder
// and a moving 1080p screen, through the loopback test relay: how soon the
// first picture follows the host's approval, and what it waited for.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/app/picture_age.h"
#include "tests/app/relay_fixture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using SteadyClock = std::chrono::steady_clock;

constexpr auto FIRST_PICTURE_LIMIT = 3s;

class RelayVideoTest : public test::RelayFixture {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // 1080p colour conversion and encoding under the sanitizer would measure
    // the sanitizer; the tunnel tests cover this path there.
    GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  }

  HostMedia host_media() {
    return test::stamped_host_media(doubles.host_media(), test::detailed_screen(1920, 1080),
                                    encoded);
  }

  std::shared_ptr<test::PictureAges> ages = std::make_shared<test::PictureAges>();
  std::shared_ptr<test::EncoderCounts> encoded = std::make_shared<test::EncoderCounts>();
};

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
      std::move(cancel.second), test::aged_viewer_media(ages));
  ASSERT_TRUE(eventually([&] { return host.approval_pending->load(); }, 20s))
      << viewer.status->get().text;
  const auto asked = SteadyClock::now();
  host.answer_approval(true);
  const auto approved = SteadyClock::now();

  std::optional<SteadyClock::time_point> logged_in;
  std::optional<SteadyClock::time_point> first_shown;
  const bool pictured = eventually(
      [&] {
        const auto now = SteadyClock::now();
        if (!logged_in && viewer.status->get().kind == ViewerStatus::Kind::Zividaved)
          logged_in = now;
        if (!first_shown && viewer.frames_received->load() > 0) first_shown = now;
        return ages->count() > 0;
      },
      30s);
  const std::optional<SteadyClock::time_point> first_picture = ages->first_after(started);
  const auto since_approval = [&](const std::optional<SteadyClock::time_point>& t) {
    return t ? fmt::format("{:.0f} ms", ms_between(approved, *t)) : std::string("never");
  };
  const std::string timeline = fmt::format(
      "inner connection and prompt {:.0f} ms after connecting; after the approval: logged in {}, "
      "shown {}, "
      "first picture {}; keyframes {} (forced {}, largest {} bytes), datagrams the relay forwarded "
      "{}",
      ms_between(started, asked), since_approval(logged_in), since_approval(first_shown),
      since_approval(first_picture), encoded->keyframes.load(), encoded->forced.load(),
      encoded->largest_keyframe.load(), relay->datagrams_forwarded());
  std::fputs((timeline + "\n").c_str(), stdout);
  ASSERT_TRUE(pictured) << timeline;
  EXPECT_LE(*first_picture - approved, FIRST_PICTURE_LIMIT) << timeline;

  viewer.stop->store(true);
  EXPECT_TRUE(eventually([&] { return viewer_ended(viewer); }, 20s));
  EXPECT_TRUE(eventually([&] { return host_ended(host); }, 20s));
}

}  // namespace
}  // namespace vesk
