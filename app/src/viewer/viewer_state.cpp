#include "app/src/viewer/viewer_state.h"

namespace vesk {

ViewerParts make_viewer_parts(RepaintHandle repaint) {
  auto [input_tx, input_rx] = unbounded_channel<InputEvent>();
  ViewerShared shared{std::make_shared<Guarded<FrameBuffer>>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<Guarded<ViewerStatus>>(ViewerStatus::zividaving()),
                      std::make_shared<std::atomic<bool>>(false), std::move(repaint)};
  ViewerHandle handle{shared.frame_buffer, shared.frames_received, std::move(input_tx), shared.status, shared.stop};
  return {std::move(handle), std::move(shared), std::move(input_rx)};
}

}  // namespace vesk
