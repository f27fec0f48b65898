// The real host and viewer sessions on an Xvfb screen: a viewer holds a key
// and a button, then falls silent. The host lets go of both long before the
// connection's idle timeout ends the session, and takes the viewer's input
// again when it comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/src/host/host_media.h"
#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"
#include "tests/app/x_held_input.h"
#include "tests/support/xvfb_display.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

InputEvent backspace(bool pressed) { return {InputEvent::Key{NamedKey{NamedKeyCode::Backspace}, pressed}}; }

class InputReleaseTest : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {320, 240}; }
};

TEST_F(InputReleaseTest, WhatASilentViewerHoldsIsReleasedAndItPressesAgainWhenBack) {
  test::DisplayInput x;
  ASSERT_TRUE(x.ok());
  std::unique_ptr<Runtime> runtime = test::link_runtime();
  std::shared_ptr<test::SeamSocket> host_seam;
  std::shared_ptr<test::SeamSocket> viewer_seam;
  test::VideoLink link(*runtime, system_host_media(), system_viewer_media(), test::loopback_seam(host_seam),
                       test::loopback_seam(viewer_seam));
  ASSERT_EQ(link.failure(), "");
  ASSERT_TRUE(eventually([&] { return link.viewer().frame_buffer->get().width == 320; }));

  auto& input = link.viewer_input();
  ASSERT_EQ(input.try_send({InputEvent::MouseMove{0.5f, 0.5f}}), TrySend::Sent);
  ASSERT_EQ(input.try_send({InputEvent::MouseButton{Button::Left, true}}), TrySend::Sent);
  ASSERT_EQ(input.try_send(backspace(true)), TrySend::Sent);
  ASSERT_TRUE(eventually([&] { return x.held().keys == 1 && x.held().buttons == XCB_BUTTON_MASK_1; }))
      << x.held().text();

  // Nothing more comes from the viewer.
  viewer_seam->mute_until(test::SteadyClock::now() + 1h);
  EXPECT_TRUE(eventually([&] { return x.held().nothing(); }, 5s)) << x.held().text();
  EXPECT_FALSE(link.host_finished()) << "released by the session's end, not by the silence";

  // Back again: its late releases change nothing, a new press holds again.
  viewer_seam->mute_until(test::SteadyClock::now());
  ASSERT_EQ(input.try_send(backspace(false)), TrySend::Sent);
  ASSERT_EQ(input.try_send({InputEvent::MouseButton{Button::Left, false}}), TrySend::Sent);
  ASSERT_EQ(input.try_send(backspace(true)), TrySend::Sent);
  EXPECT_TRUE(eventually([&] { return x.held().keys == 1; }, 30s)) << x.held().text();
  ASSERT_EQ(input.try_send(backspace(false)), TrySend::Sent);
  EXPECT_TRUE(eventually([&] { return x.held().nothing(); })) << x.held().text();
}

}  // namespace
}  // namespace vesk
