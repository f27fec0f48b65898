#pragma once

// When the event-driven window may stop drawing and wait. The toolkit acts on
// a click in the frame after the one that saw the button go down (a tap, with
// press and release in one batch, takes three frames), hover states settle a
// frame late, and a change made halfway through a frame shows only in the
// next. So after input or a repaint request the window keeps drawing until a
// frame saw no input, left no item active and no click pending, and drew the
// same as the frame before it.

#include <cstdint>
#include <optional>

#include <imgui.h>

namespace vesk {

class FrameSettle {
 public:
  // After each frame: whether input or a repaint request came before it,
  // whether the toolkit still has an item active or a click under way, and a
  // digest of what the frame drew.
  void frame_drawn(bool had_input, bool toolkit_busy, std::uint64_t digest) {
    settled_ = !had_input && !toolkit_busy && last_digest_ == digest;
    changed_ = last_digest_ != digest;
    last_digest_ = digest;
  }
  // Nothing more to draw until something happens.
  bool settled() const { return settled_; }
  // The last frame drew something new.
  bool changed() const { return changed_; }

 private:
  bool settled_ = false;
  bool changed_ = true;
  std::optional<std::uint64_t> last_digest_;
};

// A digest of everything the toolkit is about to draw: vertices, indices,
// textures and clip rectangles of every command.
std::uint64_t draw_digest(const ImDrawData& data);

// Whether the toolkit context still needs frames without new input: an item
// is active, or a mouse button went down or up in the frame just built.
bool toolkit_busy();

}  // namespace vesk
