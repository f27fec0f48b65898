#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "app/src/protocol/encoded_frame.h"
#include "app/src/protocol/video_datagram.h"

namespace vesk {

inline constexpr std::chrono::milliseconds KEYFRAME_REQUEST_INTERVAL{300};
// While waiting for a keyframe, a request is repeated this often: a request is
// an unreliable datagram and a lost one must not freeze the picture.
inline constexpr std::chrono::milliseconds KEYFRAME_REMINDER_INTERVAL{500};

// Most payload bytes one frame may gather: the 65,535 chunks the format can
// number at the smallest chunk payload a sender uses. A frame that needs more
// never came from an honest host.
inline constexpr std::size_t FRAME_PAYLOAD_LIMIT = std::size_t{65'535} * CHUNK_PAYLOAD_MIN;

// Outcome of offering a frame to the decoder queue without waiting.
enum class OfferResult { Taken, Full, Closed };

// Where the viewer's datagram step sends its results: frames to the decoder
// queue, keyframe requests to the host. Called on the datagram loop's task.
class AssemblySink {
 public:
  virtual ~AssemblySink() = default;
  virtual OfferResult offer_frame(EncodedFrame frame) = 0;
  // Sends one KeyframeRequest datagram; failures are the sink's to ignore.
  virtual void send_keyframe_request() = 0;
};

// The viewer's reassembly state for one session: chunks to frames, loss
// detection and keyframe recovery. Owned by the datagram loop, so no lock.
class FrameAssembly {
 public:
  using Clock = std::chrono::steady_clock;

  // `loop_start` is when the datagram loop began; the first keyframe request
  // is always allowed. Nothing is delivered before the first keyframe.
  explicit FrameAssembly(Clock::time_point loop_start);

  // Feeds one datagram. Returns false when the decoder queue was found closed
  // and the loop should end.
  bool on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now, AssemblySink& sink);

  // Sends a keyframe request unless one went out within the last 300 ms.
  void request_keyframe(Clock::time_point now, AssemblySink& sink);

  // Asks again while waiting for a keyframe, once the last request (or,
  // before any, the loop's start) is at least 500 ms old. Called with every
  // datagram and by the loop's own timer.
  void remind(Clock::time_point now, AssemblySink& sink);

  std::uint32_t frame_id() const { return frame_id_; }
  std::uint16_t chunk_count() const { return chunk_count_; }
  std::uint16_t chunks_received() const { return chunks_received_; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }

 private:
  bool deliver(std::vector<std::uint8_t> payload, Clock::time_point now, AssemblySink& sink);
  void drop_frame(Clock::time_point now, AssemblySink& sink);

  std::uint32_t frame_id_ = 0;
  std::uint16_t chunk_count_ = 0;
  std::uint16_t chunks_received_ = 0;
  std::size_t bytes_received_ = 0;
  // Which of the frame's `chunk_count` indexes arrived, one bit each, so a
  // datagram announcing a new frame costs its own count's bits, not a slot
  // per index the format can number. The bits stay after completion so late
  // duplicates are ignored.
  std::vector<std::uint64_t> arrived_;
  std::uint16_t slots_ = 0;  // the frame's own chunk_count, kept after completion
  // The stored chunks, in arrival order, joined by index once all are in.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> chunks_;
  // A P-frame decoded against nothing is garbage, so a session starts out
  // waiting for its first keyframe.
  bool waiting_for_keyframe_ = true;
  Clock::time_point loop_start_;
  Clock::time_point last_keyframe_request_;
};

}  // namespace vesk
