#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/protocol/encoded_frame.h"
#include "app/src/protocol/message.h"
#include "base/channel.h"
#include "base/guarded.h"
#include "base/repaint.h"

namespace vesk {

// Where a viewer session stands, as the viewer screen shows it.
struct ViewerStatus {
  enum class Kind { Zividaving, Authenticating, Zividaved, Failed, Closed };

  Kind kind = Kind::Zividaving;
  std::uint32_t width = 0;   // Zividaved: size from the last frame header
  std::uint32_t height = 0;
  std::string text;          // Failed: the error's outermost text

  static ViewerStatus zividaving() { return {}; }
  static ViewerStatus authenticating() { return {Kind::Authenticating, 0, 0, {}}; }
  static ViewerStatus zividaved(std::uint32_t w, std::uint32_t h) { return {Kind::Zividaved, w, h, {}}; }
  static ViewerStatus failed(std::string why) { return {Kind::Failed, 0, 0, std::move(why)}; }
  static ViewerStatus closed() { return {Kind::Closed, 0, 0, {}}; }

  bool operator==(const ViewerStatus&) const = default;
};

// The newest remote picture. Empty (has_picture false) until the first one.
struct FrameBuffer {
  bool has_picture = false;
  std::vector<std::uint8_t> rgba;  // width × height × 4, R G B A, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<CursorPos> cursor;  // host pointer as fractions of the picture
};

// What the window keeps of a running viewer (direct or through a relay).
struct ViewerHandle {
  std::shared_ptr<Guarded<FrameBuffer>> frame_buffer;
  // +1 per stored picture or cursor update; the window uploads on change.
  std::shared_ptr<std::atomic<std::uint64_t>> frames_received;
  Sender<InputEvent> input_tx;
  std::shared_ptr<Guarded<ViewerStatus>> status;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The session's ends of the shared viewer state.
struct ViewerShared {
  std::shared_ptr<Guarded<FrameBuffer>> frame_buffer;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_received;
  std::shared_ptr<Guarded<ViewerStatus>> status;
  std::shared_ptr<std::atomic<bool>> stop;
  RepaintHandle repaint;
};

// A fresh handle (empty picture, Zividaving, stop clear) and the session's
// side of it: the shared parts and the input channel's receiving end.
struct ViewerParts {
  ViewerHandle handle;
  ViewerShared shared;
  Receiver<InputEvent> input_rx;
};
ViewerParts make_viewer_parts(RepaintHandle repaint);

}  // namespace vesk
