#include "app/src/host/video_sender.h"

#include <spdlog/logger.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "app/src/host/capture_encode.h"
#include "app/src/protocol/video_datagram.h"
#include "base/log.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int KEYFRAME_PASSES = 3;
// How often a sender waiting for room looks at the queue again.
constexpr std::chrono::milliseconds ROOM_POLL{5};
// A keyframe (several frames' worth of bytes) is handed to the connection at
// the target bit rate, the rate the path is found to carry, rather than at
// once: in one burst it would overflow a shallow buffer on the path, and a
// keyframe missing a chunk only brings the viewer's request for another.
constexpr double KEYFRAME_PACING = 1.0;
constexpr std::chrono::milliseconds PACING_SLACK{2};
// Send-queue groups: four per frame, the low bits numbering its passes, so a
// shed first pass (a frame the viewer never gets) tells from a shed copy.
std::uint64_t group_of(std::uint64_t frame_number, int pass) {
  return (frame_number << 2) | static_cast<std::uint64_t>(pass);
}
bool is_first_pass(std::uint64_t group) { return (group & 3) == 0; }

class Pacer {
 public:
  Pacer(Connection connection, std::shared_ptr<std::atomic<bool>> session_stop,
        std::shared_ptr<std::atomic<bool>> keyframe_requested,
        std::shared_ptr<SendFeedback> feedback, std::optional<Connection> carrier,
        std::function<Clock::time_point()> clock)
      : connection_(std::move(connection)),
        carrier_(std::move(carrier)),
        clock_(clock ? std::move(clock) : [] { return Clock::now(); }),
        session_stop_(std::move(session_stop)),
        keyframe_requested_(std::move(keyframe_requested)),
        feedback_(std::move(feedback)) {}

  // Waits until the send queue (and the carrier's, when there is one) has
  // room for about one more frame interval, shedding stale frames meanwhile.
  // Returns how long it waited, or nothing once the session or the connection
  // has ended. `behind_keyframe`: the wait is for a keyframe to drain, which
  // says nothing of the rate.
  asio::awaitable<std::optional<Clock::duration>> room(bool behind_keyframe) {
    const auto started = Clock::now();
    bool reported = false;
    for (;;) {
      if (session_stop_->load() || connection_.close_reason()) co_return std::nullopt;
      shed_stale();
      const PathStats stats = connection_.stats();
      rtt_ = stats.rtt;
      allowance_ = send_queue_allowance(stats, FRAME_INTERVAL);
      bool has_room = stats.send_queue_bytes <= allowance_;
      if (carrier_) {
        const PathStats outer = carrier_->stats();
        const std::size_t outer_allowance = send_queue_allowance(outer, FRAME_INTERVAL);
        allowance_ = std::min(allowance_, outer_allowance);
        has_room = has_room && outer.send_queue_bytes <= outer_allowance;
      }
      if (has_room) {
        if (reported) feedback_->waiting_since({});
        co_return Clock::now() - started;
      }
      if (!reported && !behind_keyframe) {
        feedback_->waiting_since(started);
        reported = true;
      }
      co_await sleep(ROOM_POLL);
    }
  }

  // The next frame from the channel; nothing once it has closed or the
  // session or connection has ended. While datagrams wait in the send queue
  // it keeps shedding the stale ones.
  asio::awaitable<std::optional<EncodedFrame>> next_frame(Receiver<EncodedFrame>& frames) {
    for (;;) {
      if (session_stop_->load() || connection_.close_reason()) co_return std::nullopt;
      shed_stale();
      // An empty queue has nothing to go stale: then the wait is the channel's.
      if (connection_.stats().send_queue_bytes == 0) co_return co_await frames.receive();
      std::optional<EncodedFrame> frame;
      const TryReceive got = frames.try_receive(frame);
      if (got == TryReceive::Closed) co_return std::nullopt;
      if (got == TryReceive::Received) co_return frame;
      co_await sleep(ROOM_POLL);
    }
  }

  // What the path drains in about a frame interval, as last seen by room().
  std::size_t allowance() const { return allowance_; }
  std::chrono::nanoseconds rtt() const { return rtt_; }

  // True once frames were shed since the last keyframe was taken: what
  // follows them cannot be decoded until one comes.
  bool chain_broken() const { return chain_broken_; }
  void keyframe_taken() { chain_broken_ = false; }

 private:
  void shed_stale() {
    const auto shed = connection_.shed_datagrams(MAX_QUEUED_VIDEO_AGE, clock_());
    if (std::none_of(shed.begin(), shed.end(), is_first_pass)) return;
    // The viewer cannot tell a frame that never came: it must not wait for
    // its own request. The capture thread still forces at most one a second.
    chain_broken_ = true;
    if (keyframe_requested_) keyframe_requested_->store(true);
  }

  Connection connection_;
  std::optional<Connection> carrier_;
  std::function<Clock::time_point()> clock_;
  std::shared_ptr<std::atomic<bool>> session_stop_;
  std::shared_ptr<std::atomic<bool>> keyframe_requested_;
  std::shared_ptr<SendFeedback> feedback_;
  std::size_t allowance_ = std::numeric_limits<std::size_t>::max();
  std::chrono::nanoseconds rtt_{0};
  bool chain_broken_ = false;
};

// Spaces datagrams by their size at a rate taken from the target; unused time
// is not saved up beyond the slack.
class Spacer {
 public:
  explicit Spacer(std::shared_ptr<const std::atomic<std::uint32_t>> bitrate_target)
      : bitrate_target_(std::move(bitrate_target)) {}

  asio::awaitable<void> before(std::size_t bytes) {
    if (!bitrate_target_) co_return;
    const auto now = Clock::now();
    if (next_ < now - PACING_SLACK) next_ = now - PACING_SLACK;
    if (next_ > now + PACING_SLACK) co_await sleep(next_ - now);
    const double bytes_per_second =
        static_cast<double>(bitrate_target_->load()) * KEYFRAME_PACING / 8.0;
    if (bytes_per_second > 0) {
      next_ += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(bytes) / bytes_per_second));
    }
  }

 private:
  std::shared_ptr<const std::atomic<std::uint32_t>> bitrate_target_;
  Clock::time_point next_{};
};

std::size_t bytes_of(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::size_t total = 0;
  for (const auto& d : datagrams) total += d.size();
  return total;
}

}  // namespace

asio::awaitable<void> send_video_datagrams(Connection connection, Receiver<EncodedFrame> frames,
                                           std::shared_ptr<std::atomic<bool>> session_stop,
                                           VideoSenderShared shared) {
  auto feedback = shared.feedback ? shared.feedback : std::make_shared<SendFeedback>();
  const std::size_t payload_size = chunk_payload_size(connection.max_datagram_size());
  Pacer pacer(connection, session_stop, shared.keyframe_requested, feedback, shared.carrier,
              shared.clock);
  Spacer spacer(shared.bitrate_target);
  std::uint32_t frame_counter = 0;
  std::uint64_t frame_number = 0;  // send-queue groups; never wraps
  bool keyframe_queued = false;
  // Sends one pass of a frame; false once the connection has closed.
  const auto send_pass = [&](const std::vector<std::vector<std::uint8_t>>& datagrams,
                             std::uint64_t group) {
    for (const auto& datagram : datagrams) {
      if (connection.send_datagram(datagram, group) != DatagramSend::Sent &&
          connection.close_reason())
        return false;
    }
    return true;
  };
  // The same, each datagram after its time at the pacing rate.
  const auto send_paced = [&](const std::vector<std::vector<std::uint8_t>>& datagrams,
                              std::uint64_t group) -> asio::awaitable<bool> {
    for (const auto& datagram : datagrams) {
      co_await spacer.before(datagram.size());
      if (connection.send_datagram(datagram, group) != DatagramSend::Sent &&
          connection.close_reason()) {
        co_return false;
      }
    }
    co_return true;
  };

  for (;;) {
    const bool after_keyframe = keyframe_queued;
    auto waited = co_await pacer.room(after_keyframe);
    if (!waited) co_return;
    if (keyframe_queued) {
      feedback->keyframe_sent(Clock::now(), pacer.rtt());
      keyframe_queued = false;
    }
    // A frame already waiting while there was no room tells the rate is too
    // high; one that comes later tells nothing of the kind.
    std::optional<EncodedFrame> frame;
    const TryReceive got = frames.try_receive(frame);
    if (got == TryReceive::Closed) co_return;
    if (got == TryReceive::Received) {
      if (!after_keyframe) feedback->frame_waited(*waited);
    } else {
      feedback->frame_waited(Clock::duration::zero());
      frame = co_await pacer.next_frame(frames);
      if (!frame) co_return;
    }

    const std::uint32_t frame_id = ++frame_counter;
    const bool keyframe = contains_keyframe(frame->data);
    feedback->frame_made(frame->data.size(), keyframe);
    if (pacer.chain_broken() && !keyframe) {
      // It refers to a shed frame: the viewer could only show it broken.
      if (session_stop->load()) co_return;
      continue;
    }
    const auto datagrams = fragment_video_frame(frame_id, *frame, payload_size);
    ++frame_number;
    if (datagrams.size() > std::numeric_limits<std::uint16_t>::max()) {
      // The chunk count cannot describe it; it would never reassemble.
      log::net().warn("kare çok büyük, gönderilmedi: {} parça", datagrams.size());
    } else if (!keyframe) {
      if (!send_pass(datagrams, group_of(frame_number, 0))) co_return;
    } else {
      pacer.keyframe_taken();
      feedback->keyframe_taken();
      keyframe_queued = true;
      if (!co_await send_paced(datagrams, group_of(frame_number, 0))) co_return;
      // A keyframe spans hundreds of chunks, so on a path that loses 1 % of
      // its packets a single copy would almost never arrive whole (two still
      // fail a few times in a hundred), and the viewer waits for one. The
      // copies go only while the path has room for them (it drains a copy
      // within about a frame interval), each after the previous pass has
      // drained: on a slow path they would only delay the pictures behind
      // them, so there a keyframe goes once. The viewer ignores the copies it
      // does not need.
      const std::size_t bytes = bytes_of(datagrams);
      for (int pass = 1; pass < KEYFRAME_PASSES; ++pass) {
        auto drained = co_await pacer.room(true);
        if (!drained) co_return;
        if (pacer.chain_broken() || bytes > pacer.allowance()) break;
        if (!co_await send_paced(datagrams, group_of(frame_number, pass))) co_return;
      }
    }
    if (session_stop->load()) co_return;
  }
}

}  // namespace vesk
