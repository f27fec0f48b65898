#pragma once

// What the video sender learns about the path and tells the rest of the host
// session: how long frames wait for room in the connection's send queue (a
// queue of the host's own, which rate control judges beside the path's), the
// lowest round trip it saw, what it put on the wire (chunks sent again
// counted apart) and what the path delivered, what the encoder made (so rate control
// does not raise a target the screen leaves unused), and whether a keyframe
// is on its way (so a request for one is not answered with another).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "net/src/lib/quic_connection.h"

namespace vesk {

// Video older than this in the send queue is shed, whole frames at a time.
inline constexpr std::chrono::milliseconds MAX_QUEUED_VIDEO_AGE{250};

// Bytes the send queue may hold when the sender takes the next frame: what
// the path drains in about `interval` (the congestion window per round trip),
// and never less than a few datagrams. No limit before the path has a round
// trip and a window.
std::size_t send_queue_allowance(const PathStats& stats, std::chrono::nanoseconds interval);

// What the encoder made over a stretch of time.
struct EncoderOutput {
  std::uint64_t bytes = 0;        // all frames
  std::uint64_t delta_bytes = 0;  // frames that are not keyframes
};

// What the sender put on the wire over a stretch of time: every datagram,
// and of that the chunks sent again because the path lost them.
struct SentTraffic {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t repair_bytes = 0;
};

// Shared by the video sender, rate control and the keyframe-request reader;
// every member is safe from any thread.
class SendFeedback {
 public:
  using Clock = std::chrono::steady_clock;

  // Sender: a frame taken after it waited `wait` for room (zero when room
  // was there before the frame). A wait behind a repair pass counts: the
  // repair is part of what the path is asked to carry.
  void frame_waited(std::chrono::nanoseconds wait);
  // Sender: waiting for room since `since`; Clock::time_point{} when not (or
  // only behind a keyframe, whose size says nothing of the rate).
  void waiting_since(Clock::time_point since);
  // Rate control, once a tick: the shortest wait of the frames taken since the
  // last call; with none, how long the sender has been waiting when that is
  // a whole tick or more; else zero.
  std::chrono::nanoseconds take_queue_delay(Clock::time_point now, std::chrono::nanoseconds tick);

  // Sender: a frame of `bytes` came from the encoder.
  void frame_made(std::size_t bytes, bool keyframe);
  // Rate control, once a tick: what the encoder made since the last call.
  EncoderOutput take_output();

  // Sender: `datagrams` of `bytes` went into the send queue; `repair` when
  // they are chunks the path lost, sent again.
  void passed_on(std::uint64_t datagrams, std::uint64_t bytes, bool repair);
  // Rate control, once a tick: what went on the wire since the last call.
  SentTraffic take_sent();

  // Sender: a round-trip sample of the path, as the sender reads it.
  void rtt_seen(std::chrono::nanoseconds rtt);
  // Rate control, once a tick: the lowest sample since the last call; zero
  // when none came.
  std::chrono::nanoseconds take_rtt_floor();

  // Sender: bytes the path has delivered so far (a running count).
  void delivered(std::int64_t total) { delivered_.store(total); }
  std::int64_t delivered_total() const { return delivered_.load(); }

  // A request for a keyframe (the viewer's): true when it should reach the
  // capture thread. After one does, the next ones do not until the keyframe
  // it brings has left the send queue and half a round trip has passed, so
  // that the requests it already answers bring no second one.
  bool keyframe_wanted(Clock::time_point now);
  // How many requests have been put to keyframe_wanted so far.
  std::uint64_t requests_heard() const { return requests_heard_.load(); }
  // Sender: a keyframe was taken; it has left the send queue (about).
  void keyframe_taken();
  void keyframe_sent(Clock::time_point now, std::chrono::nanoseconds rtt);

  // Keyframe-request reader: the viewer lost a frame and drops every delta
  // until a keyframe (a request keyframe_wanted let through). Set before the
  // keyframe is asked for.
  void viewer_lost_chain() { viewer_lost_chain_.store(true); }
  // Sender, before it takes each frame: true once after each of those.
  bool take_viewer_lost_chain() { return viewer_lost_chain_.exchange(false); }

  // Sender: the path has just filled up (it loses a good share of what it is
  // given) and carries `carried` bit/s, if known: rate control decides at
  // once instead of at its next tick.
  void path_filled(std::optional<double> carried);
  // Rate control's schedule: a path_filled not yet taken.
  bool path_filled_pending() const { return path_filled_.load() != NOT_FILLED; }
  // Rate control, once a tick: what the path carried as it filled up, since
  // the last call; nothing when it did not (or the rate was not known).
  std::optional<double> take_path_filled();

 private:
  static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  std::atomic<std::int64_t> shortest_wait_{NONE};
  std::atomic<std::int64_t> waiting_since_{0};
  std::atomic<std::int64_t> keyframe_quiet_until_{0};
  std::atomic<std::uint64_t> requests_heard_{0};
  std::atomic<std::uint64_t> made_bytes_{0};
  std::atomic<std::uint64_t> made_delta_bytes_{0};
  std::atomic<std::uint64_t> sent_datagrams_{0};
  std::atomic<std::uint64_t> sent_bytes_{0};
  std::atomic<std::uint64_t> repair_bytes_{0};
  std::atomic<std::int64_t> rtt_floor_{NONE};
  std::atomic<std::int64_t> delivered_{0};
  static constexpr std::int64_t NOT_FILLED = -1;
  static constexpr std::int64_t FILLED_UNKNOWN = -2;
  std::atomic<std::int64_t> path_filled_{NOT_FILLED};  // bit/s
  std::atomic<bool> viewer_lost_chain_{false};
};

}  // namespace vesk
