#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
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
// never came from an honest host. Held frames share this budget.
inline constexpr std::size_t FRAME_PAYLOAD_LIMIT = std::size_t{65'535} * CHUNK_PAYLOAD_MIN;

// Frame ids the viewer holds at once while an older one waits for repair.
inline constexpr std::uint32_t MAX_HELD_FRAMES = 8;

// How often the datagram loop's timer moves the assembly on when no datagram
// does: held frames are given up about this late at most.
inline constexpr std::chrono::milliseconds FRAME_ASSEMBLY_TICK{20};

// How long an incomplete frame is held once a newer one shows the gap: a
// resent chunk comes about a round trip after its original, later when the
// loss is found by a timer rather than by later acknowledgements, or waits
// behind a frame in the host's send queue.
std::chrono::milliseconds repair_wait(std::chrono::nanoseconds smoothed_rtt);

// Outcome of offering a frame to the decoder queue without waiting.
enum class OfferResult {
  Taken,
  // No room now; the same frame may be offered again.
  Full,
  // Not to be decoded; dropped, and a keyframe is asked for.
  Refused,
  // The decoder is gone.
  Closed,
};

// Where the viewer's datagram step sends its results: frames to the decoder
// queue, keyframe requests to the host. Called on the datagram loop's task.
class AssemblySink {
 public:
  virtual ~AssemblySink() = default;
  virtual OfferResult offer_frame(EncodedFrame frame) = 0;
  // Sends one KeyframeRequest datagram; failures are the sink's to ignore.
  virtual void send_keyframe_request() = 0;
};

// The viewer's reassembly state for one session: chunks to frames in frame-id
// order, loss detection and keyframe recovery. A frame missing chunks is held
// for a repair wait while newer frames gather behind it, since its lost
// chunks may still be resent. Owned by the datagram loop, so no lock.
class FrameAssembly {
 public:
  using Clock = std::chrono::steady_clock;

  // `loop_start` is when the datagram loop began; the first keyframe request
  // is always allowed. Nothing is delivered before the first keyframe.
  explicit FrameAssembly(Clock::time_point loop_start);

  // Feeds one datagram. Returns false when the decoder queue was found closed
  // and the loop should end.
  bool on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now, AssemblySink& sink);

  // Gives up held frames whose wait has passed, offers what may then go and
  // reminds; the loop's timer calls it so the window moves on without
  // datagrams. Returns false when the decoder queue was found closed.
  bool tick(Clock::time_point now, AssemblySink& sink);

  // How long a frame is held for repair, and a refused frame kept for the
  // decoder queue; follows the path's round trip.
  void set_repair_wait(Clock::duration wait) { repair_wait_ = wait; }

  // Sends a keyframe request unless one went out within the last 300 ms.
  void request_keyframe(Clock::time_point now, AssemblySink& sink);

  // Asks again while waiting for a keyframe, once the last request (or,
  // before any, the loop's start) is at least 500 ms old. Called with every
  // datagram and by the loop's own timer.
  void remind(Clock::time_point now, AssemblySink& sink);

  // The newest frame id seen.
  std::uint32_t frame_id() const { return newest_; }
  // The newest frame's chunk count while its chunks are being gathered (0
  // once it is complete or given up), and the distinct chunks stored for it.
  std::uint16_t chunk_count() const;
  std::uint16_t chunks_received() const;
  // Frame ids neither delivered nor given up yet, the newest included.
  std::uint32_t held_frames() const { return newest_ - settled_; }
  // Payload bytes stored across them.
  std::size_t held_bytes() const { return held_bytes_; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }

 private:
  enum class Held : std::uint8_t {
    Unseen,     // skipped so far: its chunks may still come
    Gathering,  // some chunks in
    Complete,   // joined, waiting for its turn or for room in the queue
    Void,       // never a picture (no chunks announced, too short): goes silently
    Lost,       // given up early (over the byte budget): the loss is counted
  };
  struct HeldFrame {
    Held state = Held::Unseen;
    std::uint16_t chunk_count = 0;
    std::uint16_t chunks_received = 0;
    std::size_t bytes = 0;
    // Which of the frame's `chunk_count` indexes arrived, one bit each, so a
    // datagram announcing a new frame costs its own count's bits, not a slot
    // per index the format can number.
    std::vector<std::uint64_t> arrived;
    // The stored chunks, in arrival order, joined by index once all are in.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> chunks;
    EncodedFrame frame;  // once complete
    // When the first chunk of a newer frame arrived: the repair wait runs from there.
    std::optional<Clock::time_point> overtaken;
    // When the decoder queue first had no room for it.
    std::optional<Clock::time_point> refused;
  };

  // Frame ids in the window are settled_ + 1 .. newest_, fewer than
  // MAX_HELD_FRAMES + 1, so each has its own slot.
  HeldFrame& slot(std::uint32_t id) { return window_[id % MAX_HELD_FRAMES]; }
  const HeldFrame& slot(std::uint32_t id) const { return window_[id % MAX_HELD_FRAMES]; }

  // Stores one chunk; true when the window may have moved (a frame opened,
  // completed or was given up).
  bool gather(const VideoChunkHeader& header, std::span<const std::uint8_t> datagram, Clock::time_point now,
              AssemblySink& sink);
  void open(std::uint32_t id, Clock::time_point now, AssemblySink& sink);
  void complete(std::uint32_t id, HeldFrame& frame);
  bool release(Clock::time_point now, AssemblySink& sink);
  void settle_through(std::uint32_t id);
  void forget(HeldFrame& frame);
  void lose(Clock::time_point now, AssemblySink& sink);

  std::array<HeldFrame, MAX_HELD_FRAMES> window_;
  std::uint32_t settled_ = 0;  // the last frame id delivered or given up
  std::uint32_t newest_ = 0;
  std::size_t held_bytes_ = 0;
  Clock::duration repair_wait_;
  // A P-frame decoded against nothing is garbage, so a session starts out
  // waiting for its first keyframe.
  bool waiting_for_keyframe_ = true;
  Clock::time_point loop_start_;
  Clock::time_point last_keyframe_request_;
};

}  // namespace vesk
