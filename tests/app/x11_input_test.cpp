/*
 * Runs the input synthesizer against an X display and checks, from a second X client, what the
 * server delivers. EventWindow is that client: it holds the focus, records key and button events
 * and reads the pointer and keyboard map back from the server. The tests drive the synthesizer,
 * collect events with take() and turn keycodes into keysyms or text through a KeyboardMapCopy. A
 * keycode means something only under the map in force when it was pressed, so when the map is
 * copied matters as much as the events.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/src/input/input_synthesizer.h"
#include "app/src/input/x11_input_synthesizer.h"
#include "tests/support/xvfb_display.h"

namespace vesk {
namespace {

// xcb hands out replies and events allocated with malloc, so they must go back through free and
// not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};

// A flat copy of the server's keyboard map: per_code keysyms for each keycode, starting at keycode
// min. The defaulted comparison covers every keysym, which is what lets a test show that the map
// was fully restored.
struct KeyboardMapCopy {
  uint8_t min = 0;
  uint8_t per_code = 0;
  std::vector<xcb_keysym_t> syms;
  bool operator==(const KeyboardMapCopy&) const = default;

  // With min 8 and per_code 7, keycode 10 starts at index 14: level 0 is syms[14] and level 1 is
  // syms[15]. A key with no second keysym gives its first one at both levels. The code must lie
  // within the copied range, as the index is not checked.
  xcb_keysym_t sym(xcb_keycode_t code, int level) const {
    const size_t i = size_t{static_cast<size_t>(code - min)} * per_code;
    const xcb_keysym_t first = syms[i];
    const xcb_keysym_t second = per_code > 1 ? syms[i + 1] : 0;
    return level == 0 || second == 0 ? first : second;
  }
};

struct Seen {
  uint8_t type;  // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, ...
  uint8_t detail;
  // X reports the modifiers and buttons as they were just before the event, so a Shift press
  // doesn't carry the Shift bit itself.
  uint16_t state;
};

// A test client with a full-screen window that takes the keyboard focus and
// records what reaches it.
class EventWindow {
 public:
  // The null display name makes xcb read DISPLAY, so that must be set before an EventWindow is
  // built.
  EventWindow() : conn_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(conn_);
    // Pointer motion is not selected; pointer() asks the server for the position instead.
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                          XCB_EVENT_MASK_BUTTON_RELEASE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_EVENT_MASK, &mask);
    // The window is mapped before it gets the focus, because X refuses the focus to a window that
    // is not viewable.
    xcb_map_window(conn_, window_);
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    // Waits until the server has handled the requests above. Input sent by another client before
    // that could miss the window.
    sync();
  }
  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;
  ~EventWindow() { xcb_disconnect(conn_); }

  // Everything delivered so far, in order.
  std::vector<Seen> take() {
    // Events the server sent before answering the round trip are already on the connection when it
    // returns, so the loop below can poll without waiting and stop at the first null.
    sync();
    std::vector<Seen> out;
    while (std::unique_ptr<xcb_generic_event_t, Free> e{xcb_poll_for_event(conn_)}) {
      // The top bit only marks events sent by another client with SendEvent; without the mask
      // those would match no type.
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        // xcb uses the same layout for press and release events, so one cast serves both.
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e.get());
        out.push_back({type, k->detail, k->state});
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e.get());
        out.push_back({type, b->detail, b->state});
      }
    }
    return out;
  }

  // Asks the server each time and caches nothing, since the synthesizer can change the map between
  // two calls.
  KeyboardMapCopy keyboard_map() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    // Both ends are included: keycodes 8 to 255 give 248, which still fits the uint8_t in the
    // request.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, Free> reply(xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<uint8_t>(count)), nullptr));
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    // The keysyms lie inside the reply, which is freed on return, so they are copied out.
    return {setup->min_keycode, reply->keysyms_per_keycode,
            std::vector<xcb_keysym_t>(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()))};
  }

  DesktopPoint pointer() {
    std::unique_ptr<xcb_query_pointer_reply_t, Free> reply(
        xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    return {reply->root_x, reply->root_y};
  }

 private:
  // The focus itself is of no interest. The server handles a connection's requests in order, so
  // having this reply means that all earlier ones are done.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

// The text the key presses give under a keyboard map.
std::u32string typed_text(const std::vector<Seen>& events, const KeyboardMapCopy& map) {
  std::u32string out;
  for (const Seen& e : events) {
    if (e.type != XCB_KEY_PRESS) continue;
    // Only Shift picks the second level, so text that needs another modifier can't be decoded
    // here.
    const xcb_keysym_t sym = map.sym(e.detail, (e.state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
    // Modifiers give no character.
    if (const uint32_t c = xkb_keysym_to_utf32(sym); c != 0) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Reads level 0 whatever the modifiers, so a Caps Lock left on by an earlier key doesn't change
// the result.
std::vector<xcb_keysym_t> pressed_keysyms(const std::vector<Seen>& events, const KeyboardMapCopy& map) {
  std::vector<xcb_keysym_t> out;
  for (const Seen& e : events) {
    if (e.type == XCB_KEY_PRESS) out.push_back(map.sym(e.detail, 0));
  }
  return out;
}

class X11InputSynthesizerTest : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {640, 480}; }

  void SetUp() override {
    test::XvfbTest::SetUp();
    // EventWindow connects in its constructor, so the base class sets up first. TearDown goes the
    // other way and closes the connection before the base class cleans up.
    window_ = std::make_unique<EventWindow>();
  }

  void TearDown() override {
    window_.reset();
    test::XvfbTest::TearDown();
  }

  // On failure this records the error and returns null, so callers must assert on the pointer
  // before using it.
  std::unique_ptr<InputSynthesizer> make() {
    auto synth = create_input_synthesizer();
    EXPECT_TRUE(synth.ok()) << synth.error().describe();
    return synth.ok() ? std::move(synth).value() : nullptr;
  }

  std::unique_ptr<EventWindow> window_;
};

TEST_F(X11InputSynthesizerTest, PointerMovesLandWhereAsked) {
  auto synth = make();
  ASSERT_TRUE(synth);
  struct Case {
    int32_t x, y;
    DesktopPoint expected;
  };
  // On a 640 by 480 screen the last pixel is 639, 479. X coordinates are 16 bits wide: 100000 cut
  // down to that would become -31072 and land on the left edge, so expecting 639 catches a wrapped
  // value.
  const Case cases[] = {
      {0, 0, {0, 0}},
      {320, 240, {320, 240}},
      {639, 479, {639, 479}},
      // The display keeps the pointer on the screen.
      {2880, -5, {639, 0}},
      {100000, 70000, {639, 479}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE(synth->move_pointer(c.x, c.y).ok());
    EXPECT_EQ(window_->pointer(), c.expected);
    auto reported = synth->pointer_position();
    ASSERT_TRUE(reported.ok());
    EXPECT_EQ(*reported, c.expected);
  }
}

TEST_F(X11InputSynthesizerTest, ButtonsAndWheelStepsReachTheWindow) {
  auto synth = make();
  ASSERT_TRUE(synth);
  ASSERT_TRUE(synth->move_pointer(100, 100).ok());
  for (SynthButton b : {SynthButton::Left, SynthButton::Right, SynthButton::Middle}) {
    ASSERT_TRUE(synth->button(b, true).ok());
    ASSERT_TRUE(synth->button(b, false).ok());
  }
  ASSERT_TRUE(synth->scroll(2, ScrollAxis::Vertical).ok());
  ASSERT_TRUE(synth->scroll(-1, ScrollAxis::Vertical).ok());
  ASSERT_TRUE(synth->scroll(1, ScrollAxis::Horizontal).ok());
  ASSERT_TRUE(synth->scroll(-1, ScrollAxis::Horizontal).ok());
  ASSERT_TRUE(synth->scroll(0, ScrollAxis::Vertical).ok());

  std::vector<std::pair<uint8_t, uint8_t>> seen;
  for (const Seen& e : window_->take()) seen.emplace_back(e.type, e.detail);
  const uint8_t P = XCB_BUTTON_PRESS, R = XCB_BUTTON_RELEASE;
  // X numbers the middle button 2 and the right one 3. Each wheel step is a press and release of
  // its own, so scroll(2) gives two pairs of button 5, and the scroll by 0 adds nothing.
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {
      {P, 1}, {R, 1}, {P, 3}, {R, 3}, {P, 2}, {R, 2},  // left, right, middle
      {P, 5}, {R, 5}, {P, 5}, {R, 5},                  // two steps down
      {P, 4}, {R, 4},                                  // one up
      {P, 7}, {R, 7}, {P, 6}, {R, 6},                  // right, left
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(X11InputSynthesizerTest, NamedAndFunctionKeysPressTheirKeysyms) {
  auto synth = make();
  ASSERT_TRUE(synth);
  struct Case {
    SynthKey key;
    xcb_keysym_t keysym;
  };
  // Function keysyms are consecutive, so F5 is 0xffbe + 4 = 0xffc2.
  const Case cases[] = {
      {SynthKey::Return, 0xff0d},   {SynthKey::Backspace, 0xff08}, {SynthKey::Tab, 0xff09},
      {SynthKey::Escape, 0xff1b},   {SynthKey::Space, 0x20},       {SynthKey::Delete, 0xffff},
      {SynthKey::Home, 0xff50},     {SynthKey::End, 0xff57},       {SynthKey::PageUp, 0xff55},
      {SynthKey::PageDown, 0xff56}, {SynthKey::Up, 0xff52},        {SynthKey::Down, 0xff54},
      {SynthKey::Left, 0xff51},     {SynthKey::Right, 0xff53},     {SynthKey::Shift, 0xffe1},
      {SynthKey::Control, 0xffe3},  {SynthKey::Alt, 0xffe9},       {SynthKey::Meta, 0xffeb},
      {SynthKey::CapsLock, 0xffe5}, {SynthKey::F1, 0xffbe},        {function_key(5), 0xffc2},
      {SynthKey::F12, 0xffc9},
  };
  std::vector<xcb_keysym_t> expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(synth->key(c.key, true).ok());
    ASSERT_TRUE(synth->key(c.key, false).ok());
    expected.push_back(c.keysym);
  }
  const auto events = window_->take();
  EXPECT_EQ(pressed_keysyms(events, window_->keyboard_map()), expected);
}

TEST_F(X11InputSynthesizerTest, TextAndCharKeysTypeTheirCharactersAndTheMapIsRestored) {
  // Copied before the synthesizer exists. The inner block destroys the synthesizer before the
  // comparison at the end, which is when the map must be back.
  const KeyboardMapCopy before = window_->keyboard_map();
  {
    auto synth = make();
    ASSERT_TRUE(synth);
    // "€", "ş" and "Ж" have no key in the US map and go through spare keycodes.
    ASSERT_TRUE(synth->text("aZ 1!~€şЖ").ok());
    ASSERT_TRUE(synth->char_key(U'q', true).ok());
    ASSERT_TRUE(synth->char_key(U'q', false).ok());
    ASSERT_TRUE(synth->char_key(U'ü', true).ok());
    ASSERT_TRUE(synth->char_key(U'ü', false).ok());
    const auto events = window_->take();
    // The map is read while the synthesizer is still alive and after all the typing, so the spare
    // keycodes must still carry every character typed through them.
    EXPECT_EQ(typed_text(events, window_->keyboard_map()), U"aZ 1!~€şЖqü");

    // The byte 0xff never occurs in UTF-8. Only the error is checked, not whether the "a" before
    // it was typed.
    const auto bad = synth->text("a\xff");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid UTF-8 text");
  }
  EXPECT_EQ(window_->keyboard_map(), before);
}

TEST_F(X11InputSynthesizerTest, TurkishLayoutTypesWithItsOwnKeys) {
  // The layout is switched before both the map copy and the synthesizer, so both start from the
  // Turkish map.
  ASSERT_TRUE(display().run({"setxkbmap", "tr"}).ok());
  const KeyboardMapCopy turkish = window_->keyboard_map();
  auto synth = make();
  ASSERT_TRUE(synth);
  ASSERT_TRUE(synth->text("şğıİçöüŞĞÇÖÜi").ok());
  // Decoding with the layout's own map proves no spare keycode was needed.
  EXPECT_EQ(typed_text(window_->take(), turkish), U"şğıİçöüŞĞÇÖÜi");
}

TEST_F(X11InputSynthesizerTest, HeldKeysAndButtonsAreReleasedWhenTheSynthesizerGoes) {
  auto synth = make();
  ASSERT_TRUE(synth);
  ASSERT_TRUE(synth->move_pointer(50, 50).ok());
  ASSERT_TRUE(synth->button(SynthButton::Left, true).ok());
  ASSERT_TRUE(synth->key(SynthKey::Control, true).ok());
  ASSERT_TRUE(synth->char_key(U'€', true).ok());
  (void)window_->take();
  // The presses were drained just before, so what take() returns next comes from the destruction.
  synth.reset();

  std::vector<std::pair<uint8_t, uint8_t>> releases;
  for (const Seen& e : window_->take()) {
    // The detail is set to 0 because the keycodes depend on the map; type, count and order are
    // what is compared.
    if (e.type == XCB_KEY_RELEASE || e.type == XCB_BUTTON_RELEASE) releases.emplace_back(e.type, 0);
  }
  // Control and "€" come up first, then the button. An extra release would fail the comparison
  // too.
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {
      {XCB_KEY_RELEASE, 0}, {XCB_KEY_RELEASE, 0}, {XCB_BUTTON_RELEASE, 0}};
  EXPECT_EQ(releases, expected);
}

TEST(X11InputSynthesizerNoDisplay, CreationFails) {
  // A plain TEST, so the fixture's display and window are not set up.
  test::ScopedEnv env("DISPLAY", ":4244");
  EXPECT_FALSE(create_input_synthesizer().ok());
}

}  // namespace
}  // namespace vesk
