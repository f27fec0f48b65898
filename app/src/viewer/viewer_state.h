#pragma once

#include <atomic>
#include <cstddef>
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

  // Failed and Closed are final: nothing sets a status after them.
  bool ended() const { return kind == Kind::Failed || kind == Kind::Closed; }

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

// Input events waiting for the session's input stream. A host that grants
// no credit on that stream stops it, so the queue is bounded, and a pointer
// move or wheel turn still waiting takes in the next one.
inline constexpr std::size_t VIEWER_INPUT_QUEUE_CAPACITY = 1024;
// Releases get in beyond the bound: one dropped would leave its button or key
// held on the host. The window sends a release only for what it pressed, and
// holds a few buttons and the named keys at most.
inline constexpr std::size_t VIEWER_INPUT_RELEASE_ROOM = 32;

// The window's end of that queue.
class InputSender {
 public:
  InputSender() = default;
  explicit InputSender(Sender<InputEvent> tx) : tx_(std::move(tx)) {}
  // Never waits. Full when VIEWER_INPUT_QUEUE_CAPACITY events wait (a
  // release: VIEWER_INPUT_RELEASE_ROOM more); a move merged into a waiting
  // move, or a wheel turn added to a waiting one, is Sent.
  TrySend try_send(InputEvent event);

 private:
  Sender<InputEvent> tx_;
};

// What the window keeps of a running viewer (direct or through a relay).
struct ViewerHandle {
  std::shared_ptr<Guarded<FrameBuffer>> frame_buffer;
  // +1 per stored picture or cursor update; the window uploads on change.
  std::shared_ptr<std::atomic<std::uint64_t>> frames_received;
  InputSender input_tx;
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
