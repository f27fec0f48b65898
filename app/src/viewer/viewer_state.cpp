/*
 * Builds the two ends of a viewer session's shared state and decides how window input enters the
 * bounded queue between them. Events go through try_send, which hands the channel fold_input to
 * merge moves and wheel turns, and gives releases extra room. Picture, frame counter, status and
 * stop flag are reached from both ends through the same pointers.
 */
#include "app/src/viewer/viewer_state.h"

#include <variant>

namespace vesk {

namespace {

// A waiting move takes the next move's place; a waiting wheel turn adds the
// next one.
bool fold_input(InputEvent& newest, InputEvent& next) {
  if (auto* waiting = std::get_if<InputEvent::MouseMove>(&newest.event)) {
    const auto* move = std::get_if<InputEvent::MouseMove>(&next.event);
    if (move == nullptr) return false;
    *waiting = *move;
    return true;
  }
  if (auto* waiting = std::get_if<InputEvent::Scroll>(&newest.event)) {
    const auto* scroll = std::get_if<InputEvent::Scroll>(&next.event);
    if (scroll == nullptr) return false;
    // Turns are relative, so they add up: a waiting dy of 1 and a next dy of 2 leave one event
    // with dy 3.
    waiting->dx += scroll->dx;
    waiting->dy += scroll->dy;
    return true;
  }
  return false;
}

bool is_release(const InputEvent& event) {
  if (const auto* button = std::get_if<InputEvent::MouseButton>(&event.event)) return !button->pressed;
  if (const auto* key = std::get_if<InputEvent::Key>(&event.event)) return !key->pressed;
  return false;
}

}  // namespace

TrySend InputSender::try_send(InputEvent event) {
  const std::size_t beyond = is_release(event) ? VIEWER_INPUT_RELEASE_ROOM : 0;
  return tx_.try_send_or_fold(std::move(event), fold_input, beyond);
}

ViewerParts make_viewer_parts(RepaintHandle repaint) {
  auto [tx, input_rx] = bounded_channel<InputEvent>(VIEWER_INPUT_QUEUE_CAPACITY);
  InputSender input_tx(std::move(tx));
  ViewerShared shared{std::make_shared<Guarded<FrameBuffer>>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<Guarded<ViewerStatus>>(ViewerStatus::zividaving()),
                      std::make_shared<std::atomic<bool>>(false), std::move(repaint)};
  // Copies the shared pointers, so this has to come before shared is moved into the result.
  ViewerHandle handle{shared.frame_buffer, shared.frames_received, std::move(input_tx), shared.status, shared.stop};
  return {std::move(handle), std::move(shared), std::move(input_rx)};
}

}  // namespace vesk
