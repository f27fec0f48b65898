/*
 * Scales the remote picture into the space it has, turns a pointer position into fractions of it,
 * and filters a frame's raw input into events for the host. RemoteInput keeps one list of held
 * buttons and one of held keys: a press goes out only when it was newly added to its list, a
 * release only when it was found there and removed. The lists outlive the frame, so a press in one
 * frame is matched by a release in a later one.
 */
#include "app/src/main/remote_input.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/utf8.h"

// GCC 12 reports a false maybe-uninitialized when an InputEvent holding a
// string alternative is moved into a vector (the warning lands wherever the
// move gets inlined, so it is off for this file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vesk {
namespace {

// Like a float minimum that ignores a NaN operand.
float min_ignoring_nan(float a, float b) {
  // std::min gives back its first operand when a comparison involves NaN, so a NaN in `a` would
  // get through without these tests. Two NaNs still give NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

template <typename E>
void add(std::vector<InputEvent>& out, E event) {
  out.push_back(InputEvent{std::move(event)});
}

// False when `v` is already there.
template <typename T>
bool add_once(std::vector<T>& held, const T& v) {
  if (std::find(held.begin(), held.end(), v) != held.end()) return false;
  held.push_back(v);
  return true;
}

// False when `v` was not there.
template <typename T>
bool remove(std::vector<T>& held, const T& v) {
  const auto it = std::find(held.begin(), held.end(), v);
  if (it == held.end()) return false;
  held.erase(it);
  return true;
}

std::optional<Button> sent_button(int glfw_button) {
  switch (glfw_button) {
    case GLFW_MOUSE_BUTTON_LEFT: return Button::Left;
    case GLFW_MOUSE_BUTTON_RIGHT: return Button::Right;
    case GLFW_MOUSE_BUTTON_MIDDLE: return Button::Middle;
    default: return std::nullopt;
  }
}

}  // namespace

Vec2 picture_size(Vec2 available, Vec2 texture) {
  // The smaller ratio is the one at which both sides fit. An 800x600 space and a 1920x1080 texture
  // give about 0.417 and 0.556, so the picture is drawn 800x450. An axis that is 0/0 leaves the
  // choice to the other.
  const float scale = min_ignoring_nan(available.x / texture.x, available.y / texture.y);
  return {texture.x * scale, texture.y * scale};
}

std::optional<InputEvent> pointer_move(Vec2 p, const PictureRect& r) {
  // Written as negations so that a NaN size is turned away here too, along with zero and negative
  // ones, before the divisions.
  if (!(r.width() > 0) || !(r.height() > 0)) return std::nullopt;
  // With edges at 100 and 900, a pointer at 300 gives 0.25, and one at 950 gives 1 after the
  // clamp.
  const float x = std::clamp((p.x - r.min.x) / r.width(), 0.0F, 1.0F);
  const float y = std::clamp((p.y - r.min.y) / r.height(), 0.0F, 1.0F);
  return InputEvent{InputEvent::MouseMove{x, y}};
}

std::optional<NamedKey> named_key(int glfw_key) {
  switch (glfw_key) {
    case GLFW_KEY_ENTER:
    // Both Enter keys become the same NamedKey, so RemoteInput holds them as one: while one is
    // down, a press of the other sends nothing.
    case GLFW_KEY_KP_ENTER: return NamedKey{NamedKeyCode::Enter};
    case GLFW_KEY_BACKSPACE: return NamedKey{NamedKeyCode::Backspace};
    case GLFW_KEY_TAB: return NamedKey{NamedKeyCode::Tab};
    case GLFW_KEY_ESCAPE: return NamedKey{NamedKeyCode::Escape};
    case GLFW_KEY_SPACE: return NamedKey{NamedKeyCode::Space};
    case GLFW_KEY_DELETE: return NamedKey{NamedKeyCode::Delete};
    case GLFW_KEY_HOME: return NamedKey{NamedKeyCode::Home};
    case GLFW_KEY_END: return NamedKey{NamedKeyCode::End};
    case GLFW_KEY_PAGE_UP: return NamedKey{NamedKeyCode::PageUp};
    case GLFW_KEY_PAGE_DOWN: return NamedKey{NamedKeyCode::PageDown};
    case GLFW_KEY_UP: return NamedKey{NamedKeyCode::ArrowUp};
    case GLFW_KEY_DOWN: return NamedKey{NamedKeyCode::ArrowDown};
    case GLFW_KEY_LEFT: return NamedKey{NamedKeyCode::ArrowLeft};
    case GLFW_KEY_RIGHT: return NamedKey{NamedKeyCode::ArrowRight};
    default: return std::nullopt;  // Insert, modifiers, Caps Lock, F-keys, printable keys
  }
}

std::vector<InputEvent> RemoteInput::events(const RawEvents& events, const PictureRect& r, bool hovered) {
  std::vector<InputEvent> out;
  for (const RawEvent& raw : events) {
    if (const auto* c = std::get_if<RawChar>(&raw)) {
      add(out, InputEvent::Text{encode_utf8(c->code_point)});
    } else if (const auto* k = std::get_if<RawKey>(&raw)) {
      // Has to come before `pressed` is worked out: that is true for Press alone, so a repeat
      // would pass for a release and let go of a key still held down.
      if (k->action == KeyAction::Repeat) continue;
      const auto key = named_key(k->key);
      if (!key) continue;
      const bool pressed = k->action == KeyAction::Press;
      // A release whose press was never sent, such as that of a key already let go by a focus
      // loss, finds nothing in `keys_` and is dropped.
      if (pressed ? add_once(keys_, *key) : remove(keys_, *key)) add(out, InputEvent::Key{Key{*key}, pressed});
    } else if (const auto* b = std::get_if<RawButton>(&raw)) {
      const auto button = sent_button(b->button);
      if (!button) continue;
      // A press counts on the picture only; its release counts anywhere (a
      // drag that ends outside, the release made up when the focus goes).
      if (b->pressed ? r.contains({b->x, b->y}) && add_once(buttons_, *button) : remove(buttons_, *button)) {
        add(out, InputEvent::MouseButton{*button, b->pressed});
      }
    } else if (const auto* s = std::get_if<RawScroll>(&raw)) {
      if (hovered) add(out, InputEvent::Scroll{s->dx, s->dy});
    } else if (const auto* f = std::get_if<RawFocus>(&raw)) {
      if (!f->focused) {
        // The releases go in at the place of the focus loss, so input earlier in the frame stays
        // ahead of them and a later press starts afresh.
        for (InputEvent& release : release_all()) out.push_back(std::move(release));
      }
    }
  }
  return out;
}

std::vector<InputEvent> RemoteInput::release_all() {
  std::vector<InputEvent> out;
  // std::exchange empties each list as it hands over the old contents, so a second call returns
  // nothing. Buttons are released before keys.
  for (const Button b : std::exchange(buttons_, {})) add(out, InputEvent::MouseButton{b, false});
  for (const NamedKey& k : std::exchange(keys_, {})) add(out, InputEvent::Key{Key{k}, false});
  return out;
}

std::array<Vec2, 3> pointer_arrow(Vec2 tip) {
  return {tip, Vec2{tip.x + 16, tip.y + 6}, Vec2{tip.x + 6, tip.y + 16}};
}

}  // namespace vesk
