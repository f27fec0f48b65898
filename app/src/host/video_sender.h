#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/src/host/send_feedback.h"
#include "app/src/protocol/encoded_frame.h"
#include "base/channel.h"
#include "net/src/lib/quic_connection.h"

namespace vesk {

// What the video sender shares with the rest of the session beyond its stop
// flag; each may be absent (no keyframe asked for, keyframes not paced,
// feedback kept to itself).
struct VideoSenderShared {
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  std::shared_ptr<const std::atomic<std::uint32_t>> bitrate_target;
  std::shared_ptr<SendFeedback> feedback;
  // The connection that carries this one's packets, when there is one (the
  // relay's, under a tunnel): its send queue is where a slow path backs up,
  // so the sender waits for room there too.
  std::optional<Connection> carrier = std::nullopt;
  // The clock that judges queued video stale; the steady clock unless a test
  // drives it.
  std::function<std::chrono::steady_clock::time_point()> clock = nullptr;
};

// Numbers each encoded frame (from 1, wrapping), cuts it into chunks and sends
// them as datagrams; a keyframe paced at a multiple of `bitrate_target`, no
// faster than the path has been seen to drain. It takes the next frame only
// once the connection's send queue holds less than the path drains in about a
// frame interval, so a slow path holds the capture thread back through the
// frame channel instead of piling up video; frames that still grow stale in
// the queue are shed whole, and when that breaks the chain from the last
// keyframe `keyframe_requested` is set for a fresh start (the frames in
// between are held back and take no frame id). A chunk the connection
// declares lost goes again while the viewer still holds its frame for it;
// one found lost too late counts as a lost frame. Every datagram, repairs
// too, is reported to `shared.feedback` with what the path delivered and
// its round trip.
// Ends when the frame channel closes, the connection is found closed, or
// `session_stop` is set.
asio::awaitable<void> send_video_datagrams(Connection connection, Receiver<EncodedFrame> frames,
                                           std::shared_ptr<std::atomic<bool>> session_stop,
                                           VideoSenderShared shared = {});

}  // namespace vesk
