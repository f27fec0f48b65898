#include "app/src/viewer/viewer_state.h"

#include <variant>

namespace vesk {

TrySend InputSender::try_send(InputEvent event) {
  return tx_.try_send_or_fold(std::move(event), [](InputEvent& newest, InputEvent& next) {
    auto* waiting = std::get_if<InputEvent::MouseMove>(&newest.event);
    const auto* move = std::get_if<InputEvent::MouseMove>(&next.event);
    if (waiting == nullptr || move == nullptr) return false;
    *waiting = *move;
    return true;
  });
}

ViewerParts make_viewer_parts(RepaintHandle repaint) {
  auto [tx, input_rx] = bounded_channel<InputEvent>(VIEWER_INPUT_QUEUE_CAPACITY);
  InputSender input_tx(std::move(tx));
  ViewerShared shared{std::make_shared<Guarded<FrameBuffer>>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<Guarded<ViewerStatus>>(ViewerStatus::zividaving()),
                      std::make_shared<std::atomic<bool>>(false), std::move(repaint)};
  ViewerHandle handle{shared.frame_buffer, shared.frames_received, std::move(input_tx), shared.status, shared.stop};
  return {std::move(handle), std::move(shared), std::move(input_rx)};
}

}  // namespace vesk
