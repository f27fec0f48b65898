/*
 * Checks how raw window input over a remote picture becomes the events sent to the host. The small
 * functions come first: fitting the picture, mapping the pointer to fractions of it, and
 * translating keys. RemoteInput::events is then fed batches of raw events along with the picture's
 * rectangle and a hover flag. It remembers which buttons and keys it has sent as pressed, so the
 * later tests pass several frames through one object and check that each press is released once,
 * even when the focus is lost in between.
 */
#include "app/src/main/remote_input.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vesk {
namespace {

InputEvent move(float x, float y) { return InputEvent{InputEvent::MouseMove{x, y}}; }
InputEvent key(NamedKeyCode code, bool pressed) { return InputEvent{InputEvent::Key{Key{NamedKey{code}}, pressed}}; }
InputEvent text(const char* t) { return InputEvent{InputEvent::Text{t}}; }
InputEvent button(Button b, bool pressed) { return InputEvent{InputEvent::MouseButton{b, pressed}}; }

// 1000 wide and 562.5 high, a 16:9 picture whose top edge is at 50, so a y of 20 lies above it and
// a y of 900 below it.
const PictureRect PICTURE{{100, 50}, {1100, 612.5F}};

TEST(PictureSize, KeepsAspectAndFillsOneDirection) {
  struct Case {
    Vec2 available, texture, expected;
  };
  // The smaller of the two ratios scales both sides. In the first row 1000/1920 is about 0.521 and
  // 900/1080 about 0.833, so the width decides and the height is 1080 * 1000/1920 = 562.5. In the
  // third 300/1080 is smaller, giving a width of 533.33.
  const Case cases[] = {
      {{1000, 900}, {1920, 1080}, {1000, 562.5F}},   // reduced, width-bound
      {{4000, 3000}, {1920, 1080}, {4000, 2250}},    // enlarged
      {{1000, 300}, {1920, 1080}, {533.333F, 300}},  // height-bound
  };
  for (const Case& c : cases) {
    const Vec2 size = picture_size(c.available, c.texture);
    EXPECT_NEAR(size.x, c.expected.x, 0.01) << c.available.x << "x" << c.available.y;
    EXPECT_NEAR(size.y, c.expected.y, 0.01);
  }
}

TEST(PictureSize, NanWidthRatioFallsBackToTheHeightRatio) {
  // 0/0 is not a number: the height ratio decides.
  const Vec2 size = picture_size({0, 500}, {0, 250});
  // The height ratio is 500/250 = 2, which gives 250 * 2 = 500 and 0 * 2 = 0. A NaN let through
  // would fail both checks, since it equals nothing.
  EXPECT_EQ(size.y, 500);
  EXPECT_EQ(size.x, 0);
}

TEST(PointerMove, CornersMapToZeroAndOneAndOutsideIsClamped) {
  EXPECT_EQ(pointer_move({100, 50}, PICTURE), move(0, 0));
  EXPECT_EQ(pointer_move({1100, 612.5F}, PICTURE), move(1, 1));
  // The middle: (600 - 100) / 1000 and (331.25 - 50) / 562.5 are both exactly 0.5.
  EXPECT_EQ(pointer_move({600, 331.25F}, PICTURE), move(0.5F, 0.5F));
  // Here x comes to -0.001 and y to about 1.16 before each is clamped on its own.
  EXPECT_EQ(pointer_move({99, 700}, PICTURE), move(0, 1));
}

TEST(PointerMove, PictureWithoutAreaSendsNothing) {
  // A width or height of zero would be the divisor of the fraction, so no event is made.
  EXPECT_EQ(pointer_move({10, 10}, PictureRect{{10, 10}, {10, 200}}), std::nullopt);
  EXPECT_EQ(pointer_move({10, 10}, PictureRect{{10, 10}, {200, 10}}), std::nullopt);
}

TEST(NamedKeys, TableKeysMapAndOthersAreNeverSent) {
  const std::pair<int, NamedKeyCode> sent[] = {
      {GLFW_KEY_ENTER, NamedKeyCode::Enter},         {GLFW_KEY_BACKSPACE, NamedKeyCode::Backspace},
      {GLFW_KEY_TAB, NamedKeyCode::Tab},             {GLFW_KEY_ESCAPE, NamedKeyCode::Escape},
      {GLFW_KEY_SPACE, NamedKeyCode::Space},         {GLFW_KEY_DELETE, NamedKeyCode::Delete},
      {GLFW_KEY_HOME, NamedKeyCode::Home},           {GLFW_KEY_END, NamedKeyCode::End},
      {GLFW_KEY_PAGE_UP, NamedKeyCode::PageUp},      {GLFW_KEY_PAGE_DOWN, NamedKeyCode::PageDown},
      {GLFW_KEY_UP, NamedKeyCode::ArrowUp},          {GLFW_KEY_DOWN, NamedKeyCode::ArrowDown},
      {GLFW_KEY_LEFT, NamedKeyCode::ArrowLeft},      {GLFW_KEY_RIGHT, NamedKeyCode::ArrowRight},
  };
  for (const auto& [glfw, code] : sent) EXPECT_EQ(named_key(glfw), NamedKey{code}) << glfw;
  // Letters and digits are absent from the table because they travel as text; sending them as keys
  // too would type them twice.
  for (int never : {GLFW_KEY_INSERT, GLFW_KEY_F5, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_CONTROL, GLFW_KEY_LEFT_ALT,
                    GLFW_KEY_LEFT_SUPER, GLFW_KEY_CAPS_LOCK, GLFW_KEY_A, GLFW_KEY_1}) {
    EXPECT_EQ(named_key(never), std::nullopt) << never;
  }
}

TEST(RemoteInputEvents, HeldKeySendsOnePressAndOneRelease) {
  const RawEvents raw = {RawKey{GLFW_KEY_BACKSPACE, KeyAction::Press}, RawKey{GLFW_KEY_BACKSPACE, KeyAction::Repeat},
                         RawKey{GLFW_KEY_BACKSPACE, KeyAction::Repeat}, RawKey{GLFW_KEY_BACKSPACE, KeyAction::Release}};
  // A fresh object for each call means that nothing is held from an earlier one. The window
  // system's repeats are dropped, so the host sees the key as simply held down.
  EXPECT_EQ(RemoteInput{}.events(raw, PICTURE, true),
            (std::vector<InputEvent>{key(NamedKeyCode::Backspace, true), key(NamedKeyCode::Backspace, false)}));
}

TEST(RemoteInputEvents, TypedLetterIsTextOnlyAndAlwaysSent) {
  // The ü key itself has no named key; its character arrives as text even
  // with the pointer away from the picture.
  const RawEvents raw = {RawKey{GLFW_KEY_U, KeyAction::Press}, RawChar{U'ü'}, RawKey{GLFW_KEY_U, KeyAction::Release},
                         RawKey{GLFW_KEY_INSERT, KeyAction::Press}, RawKey{GLFW_KEY_F5, KeyAction::Press},
                         RawKey{GLFW_KEY_LEFT_SHIFT, KeyAction::Press}, RawChar{U'🙂'}};
  EXPECT_EQ(RemoteInput{}.events(raw, PICTURE, false), (std::vector<InputEvent>{text("ü"), text("🙂")}));
}

TEST(RemoteInputEvents, ButtonsInsideThePictureOnly) {
  // Each button is judged by its own coordinates, so the right button at y 20 is dropped although
  // the hover flag is true. The left one at (100, 612.5) is exactly on the corner, which counts as
  // inside.
  const RawEvents raw = {
      RawButton{GLFW_MOUSE_BUTTON_MIDDLE, true, 500, 300}, RawButton{GLFW_MOUSE_BUTTON_MIDDLE, false, 500, 300},
      RawButton{GLFW_MOUSE_BUTTON_LEFT, true, 100, 612.5F},  // on the edge: inside
      RawButton{GLFW_MOUSE_BUTTON_RIGHT, true, 500, 20},     // on the status bar
      RawButton{GLFW_MOUSE_BUTTON_4, true, 500, 300},        // not a sent button
  };
  EXPECT_EQ(RemoteInput{}.events(raw, PICTURE, true),
            (std::vector<InputEvent>{button(Button::Middle, true), button(Button::Middle, false),
                                     button(Button::Left, true)}));
}

TEST(RemoteInputEvents, WheelOnlyWhileHoveredWithTheRawDelta) {
  const RawEvents raw = {RawScroll{0.0F, -1.0F}, RawScroll{0.25F, 2.5F}};
  // Scroll events carry no position, so the hover flag alone decides whether they are sent.
  EXPECT_TRUE(RemoteInput{}.events(raw, PICTURE, false).empty());
  EXPECT_EQ(RemoteInput{}.events(raw, PICTURE, true),
            (std::vector<InputEvent>{InputEvent{InputEvent::Scroll{0.0F, -1.0F}},
                                     InputEvent{InputEvent::Scroll{0.25F, 2.5F}}}));
}

// What the host would hold after applying `wire`: buttons and keys pressed
// and not released.
std::vector<std::string> held_on_host(const std::vector<InputEvent>& wire) {
  std::vector<std::string> held;
  for (const InputEvent& e : wire) {
    std::string name;
    bool pressed = false;
    if (const auto* b = std::get_if<InputEvent::MouseButton>(&e.event)) {
      name = "button " + std::to_string(static_cast<int>(b->button));
      pressed = b->pressed;
    } else if (const auto* k = std::get_if<InputEvent::Key>(&e.event)) {
      name = "key " + std::to_string(static_cast<int>(std::get<NamedKey>(k->key).code));
      pressed = k->pressed;
    } else {
      continue;
    }
    const auto it = std::find(held.begin(), held.end(), name);
    if (pressed && it == held.end()) held.push_back(name);
    if (!pressed && it != held.end()) held.erase(it);
  }
  return held;
}

// Frame by frame, as the window hands them over: whatever the pointer and the
// focus do, every press sent is matched by one release, and no release is
// sent for a press that was not.
TEST(RemoteInput, NoPressIsLeftUnmatchedOnTheWire) {
  const RawButton left_inside{GLFW_MOUSE_BUTTON_LEFT, true, 500, 300};
  const RawButton left_up_outside{GLFW_MOUSE_BUTTON_LEFT, false, 500, 20};
  const RawButton right_inside{GLFW_MOUSE_BUTTON_RIGHT, true, 600, 400};
  const RawKey backspace{GLFW_KEY_BACKSPACE, KeyAction::Press};
  const RawFocus focus_lost{false};
  // The releases the window system makes up after the focus is gone, at the
  // pointer's place outside the picture.
  const RawEvents made_up = {RawButton{GLFW_MOUSE_BUTTON_LEFT, false, 1500, 900},
                             RawButton{GLFW_MOUSE_BUTTON_RIGHT, false, 1500, 900},
                             RawKey{GLFW_KEY_BACKSPACE, KeyAction::Release}};
  struct Case {
    const char* name;
    std::vector<RawEvents> frames;
    std::vector<InputEvent> expected;
  };
  // Losing the focus releases what is held at once, so the made-up releases in a later frame, or
  // later in the same one, must add nothing. In the fourth case the key was pressed before the
  // button, yet the button is released first: buttons go before keys. The left press after the
  // focus returns then starts a new pair. The last two cases begin without a press that was sent,
  // so their releases are swallowed.
  const Case cases[] = {
      {"press inside, release outside",
       {{left_inside}, {left_up_outside}},
       {button(Button::Left, true), button(Button::Left, false)}},
      {"press, then focus loss",
       {{left_inside, right_inside}, {focus_lost}, made_up},
       {button(Button::Left, true), button(Button::Right, true), button(Button::Left, false),
        button(Button::Right, false)}},
      {"key held at focus loss",
       {{backspace, RawKey{GLFW_KEY_BACKSPACE, KeyAction::Repeat}}, {focus_lost, made_up[2]}},
       {key(NamedKeyCode::Backspace, true), key(NamedKeyCode::Backspace, false)}},
      {"key and button held at focus loss, focus back, pressed again",
       {{backspace, left_inside}, {focus_lost}, made_up, {RawFocus{true}}, {left_inside}, {left_up_outside}},
       {key(NamedKeyCode::Backspace, true), button(Button::Left, true), button(Button::Left, false),
        key(NamedKeyCode::Backspace, false), button(Button::Left, true), button(Button::Left, false)}},
      {"press outside, release inside: nothing",
       {{RawButton{GLFW_MOUSE_BUTTON_LEFT, true, 500, 20}}, {RawButton{GLFW_MOUSE_BUTTON_LEFT, false, 500, 300}}},
       {}},
      {"release of a key pressed before the session",
       {{RawKey{GLFW_KEY_ENTER, KeyAction::Release}}},
       {}},
  };
  for (const Case& c : cases) {
    // One object lives through all frames of a case, because what it holds must carry over from
    // one frame to the next.
    RemoteInput input;
    std::vector<InputEvent> wire;
    for (const RawEvents& frame : c.frames) {
      // The hover flag is false throughout, which shows that neither buttons nor named keys depend
      // on it.
      for (InputEvent& e : input.events(frame, PICTURE, false)) wire.push_back(std::move(e));
    }
    EXPECT_EQ(wire, c.expected) << c.name;
    EXPECT_EQ(held_on_host(wire), std::vector<std::string>{}) << c.name;
    // The object's own record must agree with the replay that nothing is still held.
    EXPECT_FALSE(input.holds_input()) << c.name;
  }
}

TEST(RemoteInput, ReleaseAllLetsGoOfEverythingOnce) {
  RemoteInput input;
  ASSERT_EQ(input.events({RawButton{GLFW_MOUSE_BUTTON_MIDDLE, true, 500, 300}, RawKey{GLFW_KEY_DELETE, KeyAction::Press}},
                         PICTURE, true)
                .size(),
            2u);
  EXPECT_TRUE(input.holds_input());
  EXPECT_EQ(input.release_all(),
            (std::vector<InputEvent>{button(Button::Middle, false), key(NamedKeyCode::Delete, false)}));
  // The first call emptied the record, so calling again sends no second release.
  EXPECT_EQ(input.release_all(), std::vector<InputEvent>{});
}

TEST(PointerArrow, FixedSizeTriangleFromTheTip) {
  // The other corners lie at (16, 6) and (6, 16) from the tip, mirror images across the diagonal,
  // so the arrow points up and to the left.
  const auto arrow = pointer_arrow({10, 20});
  EXPECT_EQ(arrow[0], (Vec2{10, 20}));
  EXPECT_EQ(arrow[1], (Vec2{26, 26}));
  EXPECT_EQ(arrow[2], (Vec2{16, 36}));
}

}  // namespace
}  // namespace vesk
