#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/src/host/host_media.h"
#include "app/src/protocol/encoded_frame.h"
#include "base/channel.h"

namespace vesk {

inline constexpr std::uint32_t CAPTURE_TIMEOUT_MS = 60;
inline constexpr std::chrono::milliseconds FRAME_INTERVAL{66};
inline constexpr std::uint32_t ENCODER_FPS = 15;
inline constexpr std::chrono::seconds FORCED_KEYFRAME_INTERVAL{1};
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 2;
// The session's first keyframe is made for at most this rate, so that it
// reaches a slow link within a second. After FIRST_PICTURE_REFRESH, or at
// the first keyframe asked for, a fresh encoder makes the screen again at
// the target: a keyframe as large as the target makes it tells rate control
// early what the path carries.
inline constexpr std::uint32_t FIRST_PICTURE_BITRATE = 1'500'000;
inline constexpr std::chrono::milliseconds FIRST_PICTURE_REFRESH{200};

// Forces at most one keyframe per second. A request inside that second is
// kept and honoured as soon as the second has passed: the encoder makes no
// keyframes of its own, so a dropped request would freeze the viewer for good.
class KeyframeGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeyframeGate(Clock::time_point thread_start)
      : last_forced_(thread_start - std::chrono::seconds(5)) {}
  // True when a keyframe should be forced now (a request now or one kept
  // from earlier); then counts it as forced.
  bool take(bool requested, Clock::time_point now);
  bool pending() const { return pending_; }

 private:
  Clock::time_point last_forced_;
  bool pending_ = false;
};

// Pointer position as fractions of the encoder's size; none when the size is
// zero or a fraction lies outside [0, 1] (NaN included).
std::optional<CursorPos> cursor_fraction(PointerPosition pointer, std::uint32_t width, std::uint32_t height);

// Per-session state the capture thread shares with the session.
struct CaptureShared {
  std::shared_ptr<std::atomic<bool>> session_stop;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target;
  // Where input lands: the desktop rectangle of the latest image.
  SharedMonitorArea input_area = std::make_shared<Guarded<MonitorArea>>();
  // Called when that rectangle changed, before a picture of it is sent:
  // announces the host's monitors anew. Empty: nothing to announce.
  std::function<void()> announce_layout = {};
};

// The host's capture-and-encode thread: about 15 images a second through the
// encoder into the frame channel, until the session stops, the channel closes
// or a capture/encoder step fails. Runs on a plain thread, never a runtime
// worker (it blocks in its channel send).
void capture_encode_thread(Sender<EncodedFrame> frames, CaptureShared shared, HostMedia media);

}  // namespace vesk
