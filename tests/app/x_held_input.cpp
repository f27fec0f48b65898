/*
 * Counts the keys and mouse buttons that an X display reports as held. It asks the server for its
 * current state and needs no window, focus or events, so input from other clients is counted too.
 */
#include "tests/app/x_held_input.h"

#include <bit>
#include <cstdlib>
#include <memory>

namespace vesk::test {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};

// The pointer mask also carries modifier bits such as Shift; this keeps only the buttons.
constexpr std::uint16_t BUTTON_MASKS = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 |
                                       XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;

}  // namespace

std::string HeldOnDisplay::text() const {
  return std::to_string(keys) + " keys, button mask " + std::to_string(buttons);
}

DisplayInput::DisplayInput() : conn_(xcb_connect(nullptr, nullptr)) {
  // A failed connection has no setup data to read a root window from.
  if (xcb_connection_has_error(conn_) == 0) root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

DisplayInput::~DisplayInput() { xcb_disconnect(conn_); }

bool DisplayInput::ok() const { return xcb_connection_has_error(conn_) == 0; }

HeldOnDisplay DisplayInput::held() const {
  HeldOnDisplay held;
  std::unique_ptr<xcb_query_keymap_reply_t, Free> keymap(
      xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  if (keymap) {
    // The keymap has one bit per keycode, so a byte 0b101 adds two keys.
    for (const std::uint8_t bits : keymap->keys) held.keys += std::popcount(bits);
  }
  std::unique_ptr<xcb_query_pointer_reply_t, Free> pointer(
      xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  if (pointer) held.buttons = pointer->mask & BUTTON_MASKS;
  return held;
}

}  // namespace vesk::test
