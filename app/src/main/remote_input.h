#pragma once

// Pure rules of the remote picture: how it is scaled, where the host's
// pointer arrow goes, and which local input becomes an InputEvent.

#include <array>
#include <optional>
#include <vector>

#include "app/src/main/frame_events.h"
#include "app/src/protocol/message.h"

namespace vesk {

struct Vec2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vec2&) const = default;
};

// The picture's rectangle in screen points.
struct PictureRect {
  Vec2 min;
  Vec2 max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  // Edges included.
  bool contains(Vec2 p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }
};

// The picture's drawn size: keeps the aspect ratio, fills `available` in one
// direction, enlarging as well as reducing.
Vec2 picture_size(Vec2 available, Vec2 texture);

// The MouseMove for pointer position `p` over `r`: fractions clamped to
// [0, 1]; nothing when `r` has no area.
std::optional<InputEvent> pointer_move(Vec2 p, const PictureRect& r);

// The NamedKey a GLFW key is sent as; nothing for keys that are never sent.
std::optional<NamedKey> named_key(int glfw_key);

// The viewer's input for the host, frame by frame. It remembers what it has
// pressed on the host, so that no press is left unmatched there.
class RemoteInput {
 public:
  // This frame's raw events turned into InputEvents, in order: text always;
  // named keys without repeats; primary/secondary/middle button presses
  // inside `r`, and the release of each button pressed there wherever it
  // happens; wheel deltas as reported while `hovered`. Only what was pressed
  // is released, once; losing the focus releases everything held.
  std::vector<InputEvent> events(const RawEvents& events, const PictureRect& r, bool hovered);
  // Releases of everything held; holds nothing afterwards.
  std::vector<InputEvent> release_all();
  bool holds_input() const { return !buttons_.empty() || !keys_.empty(); }

 private:
  std::vector<Button> buttons_;
  std::vector<NamedKey> keys_;
};

// The host pointer arrow with its tip at `tip`: T, T + (16, 6), T + (6, 16).
std::array<Vec2, 3> pointer_arrow(Vec2 tip);

}  // namespace vesk
