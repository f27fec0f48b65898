// The real host and viewer sessions on an Xvfb screen: a viewer holds a key
// and a button, then falls silent. The host lets go of both long before the
// connection's idle timeout ends the session, and takes the viewer's input
// again when it comes back. A viewer that is only quiet is heard through its
// keep-alives, and what it holds stays held.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "app/src/host/host_media.h"
#include "app/src/host/host_session.h"
#include "app/src/input/input_injector.h"
#include "net/src/lib/transport_settings.h"
#include "net/src/tunnel/tunnel_endpoints.h"
#include "tests/app/session_doubles.h"
#include "tests/app/silent_viewer.h"
#include "tests/app/video_link.h"
#include "tests/app/x_held_input.h"
#include "tests/support/xvfb_display.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

InputEvent backspace(bool pressed) { return {InputEvent::Key{NamedKey{NamedKeyCode::Backspace}, pressed}}; }

// The host hears a live viewer at least once a keep-alive and a round trip
// (the viewer's keep-alive, or its acknowledgement of the host's), and with
// one keep-alive lost once two and a round trip; it reads what it heard once
// a watch interval. All of that, on a path between continents, stays below
// the silence that lets go of held input, for direct and relayed sessions.
TEST(ViewerSilence, ALiveViewersKeepAlivesStayWellInsideTheSilenceLimit) {
  constexpr auto LONG_ROUND_TRIP = 300ms;
  const struct {
    const char* name;
    std::shared_ptr<const TransportSettings> settings;
  } sessions[] = {{"direct", session_transport_config()}, {"through a relay", tunnel_transport_config()}};
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.settings->keep_alive.has_value());
    EXPECT_LT(*s.settings->keep_alive * 2 + LONG_ROUND_TRIP + HOST_WATCH_INTERVAL, VIEWER_SILENCE_LIMIT);
  }
}

class InputReleaseTest : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {320, 240}; }

  // A real session over loopback seams, with its first picture shown.
  void start_link() {
    runtime_ = test::link_runtime();
    link_.emplace(*runtime_, system_host_media(), system_viewer_media(), test::loopback_seam(host_seam),
                  test::loopback_seam(viewer_seam));
    ASSERT_EQ(link_->failure(), "");
    ASSERT_TRUE(eventually([&] { return link_->viewer().frame_buffer->get().width == 320; }));
  }

  // First in, last out: the seams and the link need it to the end.
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<test::SeamSocket> host_seam;
  std::shared_ptr<test::SeamSocket> viewer_seam;
  std::optional<test::VideoLink> link_;
};

TEST_F(InputReleaseTest, WhatASilentViewerHoldsIsReleasedAndItPressesAgainWhenBack) {
  test::DisplayInput x;
  ASSERT_TRUE(x.ok());
  ASSERT_NO_FATAL_FAILURE(start_link());
  test::VideoLink& link = *link_;

  // Nothing more comes from the viewer.
  test::expect_silent_viewer_let_go(link, x, [&] { viewer_seam->mute_until(test::SteadyClock::now() + 1h); });
  if (HasFatalFailure()) return;

  // Back again: its late releases change nothing, a new press holds again.
  auto& input = link.viewer_input();
  viewer_seam->mute_until(test::SteadyClock::now());
  ASSERT_EQ(input.try_send(backspace(false)), TrySend::Sent);
  ASSERT_EQ(input.try_send({InputEvent::MouseButton{Button::Left, false}}), TrySend::Sent);
  ASSERT_EQ(input.try_send(backspace(true)), TrySend::Sent);
  EXPECT_TRUE(eventually([&] { return x.held().keys == 1; }, 30s)) << x.held().text();
  ASSERT_EQ(input.try_send(backspace(false)), TrySend::Sent);
  EXPECT_TRUE(eventually([&] { return x.held().nothing(); })) << x.held().text();
}

// A still screen and no input: only keep-alives cross the link, for twice
// the silence limit, and the key and button stay held until the viewer
// releases them.
TEST_F(InputReleaseTest, WhatAQuietButLiveViewerHoldsStaysHeld) {
  test::DisplayInput x;
  ASSERT_TRUE(x.ok());
  ASSERT_NO_FATAL_FAILURE(start_link());
  test::VideoLink& link = *link_;
  ASSERT_TRUE(test::hold_key_and_button(link, x)) << x.held().text();

  // Watched for a span, not waited on: nothing may happen in it.
  const auto heard_before = host_seam->packets_in.load();
  const auto quiet_span = VIEWER_SILENCE_LIMIT * 2;
  std::this_thread::sleep_for(quiet_span);
  const auto heard = host_seam->packets_in.load() - heard_before;
  EXPECT_EQ(x.held().keys, 1) << x.held().text();
  EXPECT_EQ(x.held().buttons, XCB_BUTTON_MASK_1) << x.held().text();
  // The link really was quiet: a few packets per keep-alive, no stream of
  // acknowledgements that would hide a keep-alive gone missing.
  EXPECT_LE(heard, 4 * static_cast<std::uint64_t>(quiet_span / SESSION_KEEP_ALIVE)) << heard << " packets";

  auto& input = link.viewer_input();
  ASSERT_EQ(input.try_send({InputEvent::MouseButton{Button::Left, false}}), TrySend::Sent);
  ASSERT_EQ(input.try_send(backspace(false)), TrySend::Sent);
  EXPECT_TRUE(eventually([&] { return x.held().nothing(); })) << x.held().text();
  EXPECT_FALSE(link.host_finished());
}

}  // namespace
}  // namespace vesk
