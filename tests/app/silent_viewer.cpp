/*
 * Presses a key and a button through the linked viewer, then polls the host's X server until both
 * are held or, after the silence, released.
 */
#include "tests/app/silent_viewer.h"

#include <gtest/gtest.h>

#include "app/src/input/input_injector.h"
#include "tests/app/session_doubles.h"

namespace vesk::test {

bool hold_key_and_button(VideoLink& link, const DisplayInput& x) {
  auto& input = link.viewer_input();
  for (const InputEvent& e : {InputEvent{InputEvent::MouseMove{0.5f, 0.5f}},
                              InputEvent{InputEvent::MouseButton{Button::Left, true}},
                              InputEvent{InputEvent::Key{NamedKey{NamedKeyCode::Backspace}, true}}}) {
    if (input.try_send(e) != TrySend::Sent) return false;
  }
  // Sending only queues the events, so the X state is polled; exact equality also rejects any
  // extra key or button.
  return eventually([&] { return x.held().keys == 1 && x.held().buttons == XCB_BUTTON_MASK_1; });
}

void expect_silent_viewer_let_go(VideoLink& link, const DisplayInput& x, const std::function<void()>& go_silent) {
  // Both must be down first, or the later wait for nothing held could pass without a release.
  ASSERT_TRUE(hold_key_and_button(link, x)) << x.held().text();
  go_silent();
  // Twice the limit is still far inside the idle timeout.
  EXPECT_TRUE(eventually([&] { return x.held().nothing(); }, VIEWER_SILENCE_LIMIT * 2)) << x.held().text();
  EXPECT_FALSE(link.host_finished()) << "released by the session's end, not by the silence";
}

}  // namespace vesk::test
