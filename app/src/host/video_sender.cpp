#include "app/src/host/video_sender.h"

#include <spdlog/logger.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "app/src/host/capture_encode.h"
#include "app/src/host/drain_meter.h"
#include "app/src/host/repair_gate.h"
#include "app/src/host/rtt_floor.h"
#include "app/src/protocol/video_datagram.h"
#include "base/log.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int KEYFRAME_PASSES = 3;
// How often a sender waiting for room (or for acknowledgements that tell
// what the path drains) looks at the queue again.
constexpr std::chrono::milliseconds ROOM_POLL{5};
// A keyframe (several frames' worth of bytes) goes at this multiple of the
// target bit rate, but never faster than the path has been seen to drain: in
// one burst it would overflow a shallow buffer on the path, and at the target
// rate itself a lost chunk costs the viewer a quarter of a second.
constexpr double KEYFRAME_PACING_GAIN = 2.5;
constexpr std::chrono::milliseconds PACING_SLACK{2};
// A path that lost a packet this recently counts as losing: a delta frame
// then goes twice while the path has room for both copies.
constexpr std::chrono::seconds LOSS_MEMORY{2};
// The path's queue: its round trip over the last few frames above its round
// trip over the last seconds. Past this it has grown, and repair stops.
constexpr std::chrono::milliseconds RECENT_RTT_SPAN{250};
constexpr std::chrono::seconds BASE_RTT_SPAN{10};
constexpr std::chrono::milliseconds REPAIR_QUEUE_LIMIT{15};
// A keyframe goes faster than the stream and stands in the path's queue for
// a while by design: that queue says nothing of the repair.
constexpr std::chrono::seconds KEYFRAME_QUEUE_SPAN{1};
// Send-queue groups: four per frame, the low bits numbering its passes, so a
// shed first pass (a frame the viewer never gets) tells from a shed copy.
std::uint64_t group_of(std::uint64_t frame_number, int pass) {
  return (frame_number << 2) | static_cast<std::uint64_t>(pass);
}
bool is_first_pass(std::uint64_t group) { return (group & 3) == 0; }
std::uint64_t frame_of(std::uint64_t group) { return group >> 2; }

// Watches the connection's send queue and what the path drains and loses:
// the sender waits on it for room, sheds stale frames through it, and reads
// the path from it (its drain, losses and queue), which it also passes on to
// rate control.
class PathWatch {
 public:
  PathWatch(Connection connection, std::shared_ptr<std::atomic<bool>> session_stop,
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
  // says nothing of the rate (a repair pass does: it is part of the load).
  asio::awaitable<std::optional<Clock::duration>> room(bool behind_keyframe) {
    const auto started = Clock::now();
    bool reported = false;
    for (;;) {
      if (session_stop_->load() || connection_.close_reason()) co_return std::nullopt;
      shed_stale();
      const PathStats stats = observe();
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
  // it keeps shedding the stale ones, and while some are in flight it keeps
  // reading what the path drains.
  asio::awaitable<std::optional<EncodedFrame>> next_frame(Receiver<EncodedFrame>& frames) {
    for (;;) {
      if (session_stop_->load() || connection_.close_reason()) co_return std::nullopt;
      shed_stale();
      const PathStats stats = observe();
      // Nothing queued or in flight, and the last frame's drain read over a
      // whole window: nothing to shed or learn, the wait is the channel's.
      if (stats.send_queue_bytes == 0 && stats.bytes_in_flight == 0 &&
          !(last_given_ && clock_() - *last_given_ < DrainMeter::CARRIED_WINDOW)) {
        co_return co_await frames.receive();
      }
      std::optional<EncodedFrame> frame;
      const TryReceive got = frames.try_receive(frame);
      if (got == TryReceive::Closed) co_return std::nullopt;
      if (got == TryReceive::Received) co_return frame;
      co_await sleep(ROOM_POLL);
    }
  }

  // Queues one datagram, counting what the path has been given.
  DatagramSend send(std::span<const std::uint8_t> datagram, std::uint64_t group) {
    const DatagramSend sent = connection_.send_datagram(datagram, group);
    if (sent == DatagramSend::Sent) {
      given_ += static_cast<std::int64_t>(datagram.size());
      largest_given_ = std::max(largest_given_, datagram.size());
      last_given_ = clock_();
    }
    return sent;
  }

  // Reads the path: what it has drained and whether it loses packets.
  PathStats observe() {
    const PathStats stats = connection_.stats();
    const auto now = clock_();
    if (stats.lost_packets > lost_packets_) {
      last_loss_ = now;
      // A lost packet leaves the flight without being delivered: counted as
      // a full one, so a burst of losses never reads as a burst of drain.
      lost_bytes_ += static_cast<std::int64_t>((stats.lost_packets - lost_packets_) * largest_given_);
    }
    lost_packets_ = stats.lost_packets;
    const bool shed = stats.datagrams_shed != datagrams_shed_;
    // Shed datagrams leave the queue undelivered; counted as full ones too.
    shed_bytes_ += static_cast<std::int64_t>((stats.datagrams_shed - datagrams_shed_) * largest_given_);
    datagrams_shed_ = stats.datagrams_shed;
    const std::int64_t delivered = given_ - lost_bytes_ - shed_bytes_ -
                                   static_cast<std::int64_t>(stats.send_queue_bytes) -
                                   static_cast<std::int64_t>(stats.bytes_in_flight);
    drain_.sample(now, delivered, shed);
    carried_.sample(now, delivered, shed);
    // Rate control reads differences of a count that never runs back.
    delivered_ = std::max(delivered, delivered_);
    feedback_->delivered(delivered_);
    feedback_->rtt_seen(stats.latest_rtt);
    recent_rtt_.sample(now, stats.latest_rtt);
    base_rtt_.sample(now, stats.latest_rtt);
    return stats;
  }

  Clock::time_point now() const { return clock_(); }

  std::chrono::nanoseconds rtt() const { return rtt_; }
  // Bytes a second the path has been seen to drain lately in a frame's
  // burst, if known.
  std::optional<double> drain_rate() const { return drain_.rate(clock_()); }
  // Bytes a second the path has been seen to carry over a few frame
  // intervals lately, if known.
  std::optional<double> carried_rate() const { return carried_.rate(clock_()); }
  // The path's round trip has grown of late, not behind a keyframe: a queue
  // stands on it.
  bool path_queue_grew() {
    const auto now = clock_();
    if (last_keyframe_at_ && now - *last_keyframe_at_ < KEYFRAME_QUEUE_SPAN) return false;
    const auto recent = recent_rtt_.floor(now);
    const auto base = base_rtt_.floor(now);
    return recent && base && *recent - *base > REPAIR_QUEUE_LIMIT;
  }

  // True when the path drains `bytes` more within about a frame interval (as
  // room() last saw the queue's allowance, and as the drain has been read).
  bool has_room_for(std::size_t bytes) const {
    if (bytes > allowance_) return false;
    const auto drains = drain_rate();
    return !drains || static_cast<double>(bytes) <=
                          *drains * std::chrono::duration<double>(FRAME_INTERVAL).count();
  }
  bool losing() const { return last_loss_ && clock_() - *last_loss_ < LOSS_MEMORY; }

  // True once a frame after the last keyframe (or that keyframe itself) was
  // lost to the viewer: what follows cannot be decoded until another comes.
  bool chain_broken() const { return chain_broken_; }
  void keyframe_taken(std::uint64_t frame_number) {
    chain_broken_ = false;
    keyframe_number_ = frame_number;
    last_keyframe_at_ = clock_();
  }
  // A frame that will never reach the viewer: the chain breaks, a keyframe is
  // asked for. The viewer cannot tell a frame that never came, so it must not
  // wait for its own request. The capture thread still forces at most one a
  // second.
  void frame_lost() {
    chain_broken_ = true;
    if (keyframe_requested_) keyframe_requested_->store(true);
  }

 private:
  void shed_stale() {
    const auto shed = connection_.shed_datagrams(MAX_QUEUED_VIDEO_AGE, clock_());
    // Frames older than the last keyframe no longer matter to the chain.
    const bool breaks = std::any_of(shed.begin(), shed.end(), [&](std::uint64_t group) {
      return is_first_pass(group) && frame_of(group) >= keyframe_number_;
    });
    if (breaks) frame_lost();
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
  std::uint64_t keyframe_number_ = 0;
  std::int64_t given_ = 0;
  std::size_t largest_given_ = 0;
  std::int64_t lost_bytes_ = 0;
  std::int64_t shed_bytes_ = 0;
  std::int64_t delivered_ = 0;
  std::uint64_t datagrams_shed_ = 0;
  std::uint64_t lost_packets_ = 0;
  std::optional<Clock::time_point> last_loss_;
  std::optional<Clock::time_point> last_given_;
  std::optional<Clock::time_point> last_keyframe_at_;
  DrainMeter drain_{DrainMeter::BURST_WINDOW};
  DrainMeter carried_{DrainMeter::CARRIED_WINDOW};
  RttFloor recent_rtt_{RECENT_RTT_SPAN};
  RttFloor base_rtt_{BASE_RTT_SPAN};
};

// Spaces datagrams by their size at a rate of bytes a second that `rate`
// gives; unused time is not saved up beyond the slack.
class Spacer {
 public:
  explicit Spacer(std::function<std::optional<double>()> rate) : rate_(std::move(rate)) {}

  asio::awaitable<void> before(std::size_t bytes) {
    const auto bytes_per_second = rate_();
    if (!bytes_per_second || *bytes_per_second <= 0) co_return;
    const auto now = Clock::now();
    if (next_ < now - PACING_SLACK) next_ = now - PACING_SLACK;
    if (next_ > now + PACING_SLACK) co_await sleep(next_ - now);
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / *bytes_per_second));
  }

 private:
  std::function<std::optional<double>()> rate_;
  Clock::time_point next_{};
};

std::size_t bytes_of(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::size_t total = 0;
  for (const auto& d : datagrams) total += d.size();
  return total;
}

// Chunks `fragment_video_frame` would cut the frame into.
std::size_t chunks_of(const EncodedFrame& frame, std::size_t payload_size) {
  const std::size_t piece = std::max<std::size_t>(payload_size, 1);
  return (VIDEO_FRAME_HEADER_LEN + frame.data.size() + piece - 1) / piece;
}

}  // namespace

asio::awaitable<void> send_video_datagrams(Connection connection, Receiver<EncodedFrame> frames,
                                           std::shared_ptr<std::atomic<bool>> session_stop,
                                           VideoSenderShared shared) {
  auto feedback = shared.feedback ? shared.feedback : std::make_shared<SendFeedback>();
  const std::size_t payload_size = chunk_payload_size(connection.max_datagram_size());
  PathWatch watch(connection, session_stop, shared.keyframe_requested, feedback, shared.carrier,
              shared.clock);
  // Keyframes at a multiple of the target, down to what the path drains, and
  // never slower than the target itself.
  Spacer spacer([&, target = shared.bitrate_target]() -> std::optional<double> {
    if (!target) return std::nullopt;
    const double at_target = static_cast<double>(target->load()) / 8.0;
    const double fastest = at_target * KEYFRAME_PACING_GAIN;
    const auto drains = watch.drain_rate();
    return drains ? std::clamp(*drains, at_target, fastest) : fastest;
  });
  // The encoder's target in bytes a second; zero when none is shared.
  const auto stream_rate = [target = shared.bitrate_target] {
    return target ? static_cast<double>(target->load()) / 8.0 : 0.0;
  };
  const auto bytes_per_second = [](std::size_t bytes) {
    return static_cast<double>(bytes) / std::chrono::duration<double>(FRAME_INTERVAL).count();
  };
  std::uint32_t frame_counter = 0;
  std::uint64_t frame_number = 0;  // send-queue groups; never wraps
  bool keyframe_behind = false;  // the last frame was a keyframe, with its copies
  bool keyframe_queued = false;
  RepairGate repair;
  // Sends one pass of a frame; false once the connection has closed. `again`:
  // a pass that repeats one already sent.
  const auto send_pass = [&](const std::vector<std::vector<std::uint8_t>>& datagrams,
                             std::uint64_t group, bool again) {
    // Where the window over this burst's drain starts.
    (void)watch.observe();
    for (const auto& datagram : datagrams) {
      if (watch.send(datagram, group) != DatagramSend::Sent && connection.close_reason())
        return false;
    }
    feedback->passed_on(datagrams.size(), bytes_of(datagrams), again);
    return true;
  };
  // The same, each datagram after its time at the pacing rate.
  const auto send_paced = [&](const std::vector<std::vector<std::uint8_t>>& datagrams,
                              std::uint64_t group, bool again) -> asio::awaitable<bool> {
    for (const auto& datagram : datagrams) {
      co_await spacer.before(datagram.size());
      (void)watch.observe();
      if (watch.send(datagram, group) != DatagramSend::Sent && connection.close_reason()) {
        co_return false;
      }
      feedback->passed_on(1, datagram.size(), again);
    }
    co_return true;
  };

  for (;;) {
    const bool after_keyframe = keyframe_behind;
    auto waited = co_await watch.room(after_keyframe);
    if (!waited) co_return;
    if (keyframe_queued) {
      feedback->keyframe_sent(Clock::now(), watch.rtt());
      keyframe_queued = false;
    }
    keyframe_behind = false;
    // What the last frame left did not drain within a frame interval.
    const bool sender_queue_grew = !after_keyframe && *waited >= ROOM_POLL;
    // A frame already waiting while there was no room tells the rate is too
    // high; one that comes later tells nothing of the kind.
    std::optional<EncodedFrame> frame;
    const TryReceive got = frames.try_receive(frame);
    if (got == TryReceive::Closed) co_return;
    if (got == TryReceive::Received) {
      if (!after_keyframe) feedback->frame_waited(*waited);
    } else {
      feedback->frame_waited(Clock::duration::zero());
      frame = co_await watch.next_frame(frames);
      if (!frame) co_return;
    }

    const bool keyframe = contains_keyframe(frame->data);
    feedback->frame_made(frame->data.size(), keyframe);
    // A frame held back takes no frame id: the viewer sees no gap, so it asks
    // for nothing the sender is not already waiting for.
    if (watch.chain_broken() && !keyframe) {
      // It refers to a lost frame: the viewer could only show it broken.
      if (session_stop->load()) co_return;
      continue;
    }
    if (chunks_of(*frame, payload_size) > std::numeric_limits<std::uint16_t>::max()) {
      // The chunk count cannot describe it; it would never reassemble.
      log::net().warn("kare çok büyük, gönderilmedi: {} parça", chunks_of(*frame, payload_size));
      watch.frame_lost();
      // The request it answered must not keep later ones out.
      if (keyframe) feedback->keyframe_sent(Clock::now(), std::chrono::nanoseconds::zero());
      if (session_stop->load()) co_return;
      continue;
    }
    const std::uint32_t frame_id = ++frame_counter;
    const auto datagrams = fragment_video_frame(frame_id, *frame, payload_size);
    const std::size_t bytes = bytes_of(datagrams);
    ++frame_number;
    if (!keyframe) {
      if (!send_pass(datagrams, group_of(frame_number, 0), false)) co_return;
      // On a losing path a delta of tens of chunks loses one often, and the
      // viewer then waits for a keyframe. A second pass right behind the
      // first fills what it lost (the viewer merges the passes of one frame
      // id and ignores the chunks it has), while the path drains both within
      // a frame interval and the repair gate lets it: no queue grows, and
      // the path carries the stream twice over.
      RepairGate::Path path;
      path.losing = watch.losing();
      path.queue_grew = sender_queue_grew || watch.path_queue_grew();
      path.drains = watch.carried_rate();
      path.stream = std::max(stream_rate(), bytes_per_second(bytes));
      if (watch.has_room_for(2 * bytes) && repair.allow(watch.now(), path)) {
        if (!send_pass(datagrams, group_of(frame_number, 1), true)) co_return;
      } else if (path.losing) {
        feedback->repair_held();
      }
    } else {
      watch.keyframe_taken(frame_number);
      feedback->keyframe_taken();
      keyframe_queued = true;
      keyframe_behind = true;
      if (!co_await send_paced(datagrams, group_of(frame_number, 0), false)) co_return;
      // A keyframe spans hundreds of chunks, so on a path that loses 1 % of
      // its packets a single copy would almost never arrive whole (two still
      // fail a few times in a hundred), and the viewer waits for one. The
      // copies go only while the path has room for them (it drains a copy
      // within about a frame interval), each after the previous pass has
      // drained: on a slow path they would only delay the pictures behind
      // them, so there a keyframe goes once. The viewer ignores the copies it
      // does not need.
      for (int pass = 1; pass < KEYFRAME_PASSES; ++pass) {
        auto drained = co_await watch.room(true);
        if (!drained) co_return;
        if (watch.chain_broken() || !watch.has_room_for(bytes)) break;
        if (!co_await send_paced(datagrams, group_of(frame_number, pass), true)) co_return;
      }
    }
    if (session_stop->load()) co_return;
  }
}

}  // namespace vesk
