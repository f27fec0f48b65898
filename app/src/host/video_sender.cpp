#include "app/src/host/video_sender.h"

#include <spdlog/logger.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <limits>

#include "app/src/host/capture_encode.h"
#include "app/src/host/drain_meter.h"
#include "app/src/protocol/frame_assembly.h"
#include "app/src/protocol/video_datagram.h"
#include "base/log.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// How often a sender waiting for room (or for acknowledgements that tell
// what the path drains) looks at the queue again.
constexpr std::chrono::milliseconds ROOM_POLL{5};
// A keyframe (several frames' worth of bytes) goes at this multiple of the
// target bit rate, but never faster than the path has been seen to drain: in
// one burst it would overflow a shallow buffer on the path, and at the target
// rate itself a lost chunk costs the viewer a quarter of a second.
constexpr double KEYFRAME_PACING_GAIN = 2.5;
constexpr std::chrono::milliseconds PACING_SLACK{2};
// A path losing this share of what it was given over the last window, as a
// frame loses this share of its own chunks, is full (a spell of congestion,
// not a lossy link). A handful of chunks always goes again.
constexpr std::chrono::milliseconds LOSS_WINDOW{300};
constexpr double LOSING_SHARE = 0.1;
constexpr std::uint64_t LOSING_LEAST = 4;
constexpr double FRAME_LOST_SHARE = 0.25;
constexpr std::uint32_t FRAME_LOST_LEAST = 8;
// Frames then go paced at this share of what the path carries now: faster,
// they only lose more of themselves and let the buffer on the path stay full.
constexpr double SPELL_PACING_SHARE = 0.75;
// How long a keyframe waits for rate control to lower the target after the
// path filled up.
constexpr std::chrono::milliseconds LOWERING_AWAITED{100};
// Bytes a second a keyframe is never paced below.
constexpr double SLOWEST_PACING = 75'000;
// A chunk the path lost goes again while the viewer still holds its frame
// for it: about as long as the viewer waits, plus the frame interval by which
// the gap showed late. Frames sent this long ago are forgotten.
constexpr std::chrono::milliseconds REPAIR_MARGIN{66};
constexpr std::size_t FRAMES_REMEMBERED = 32;
// Send-queue groups: two per frame, the low bit telling the frame's own pass
// from chunks sent again; either, shed, is a frame the viewer never gets.
enum class Pass : std::uint64_t { First = 0, Repair = 1 };
std::uint64_t group_of(std::uint64_t frame_number, Pass pass) {
  return (frame_number << 1) | static_cast<std::uint64_t>(pass);
}
std::uint64_t frame_of(std::uint64_t group) { return group >> 1; }

// A frame the sender has given the connection.
struct SentFrame {
  std::uint64_t frame;
  Clock::time_point last_went;  // its own last datagram
  std::uint32_t chunks = 0;     // its own datagrams
  std::uint32_t lost = 0;       // of those
};

// Watches the connection's send queue and what the path drains and loses:
// the sender waits on it for room, sheds stale frames and sends lost chunks
// again through it, and reads the path from it (its drain and round trip),
// which it also passes on to rate control.
class PathWatch {
 public:
  PathWatch(Connection connection, std::shared_ptr<std::atomic<bool>> session_stop,
        std::shared_ptr<std::atomic<bool>> keyframe_requested,
        std::shared_ptr<SendFeedback> feedback, std::optional<Connection> carrier,
        std::function<Clock::time_point()> clock,
        std::shared_ptr<const std::atomic<std::uint32_t>> bitrate_target)
      : connection_(std::move(connection)),
        carrier_(std::move(carrier)),
        clock_(clock ? std::move(clock) : [] { return Clock::now(); }),
        session_stop_(std::move(session_stop)),
        keyframe_requested_(std::move(keyframe_requested)),
        feedback_(std::move(feedback)),
        bitrate_target_(std::move(bitrate_target)) {}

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
      const PathStats stats = tend();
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
      const PathStats stats = tend();
      // Nothing queued or in flight, the last frame's drain read over a
      // whole window and its repair no longer due: nothing to shed, learn or
      // send again, the wait is the channel's.
      if (stats.send_queue_bytes == 0 && stats.bytes_in_flight == 0 &&
          !(last_given_ && clock_() - *last_given_ < DrainMeter::CARRIED_WINDOW) && !repair_due()) {
        co_return co_await frames.receive();
      }
      std::optional<EncodedFrame> frame;
      const TryReceive got = frames.try_receive(frame);
      if (got == TryReceive::Closed) co_return std::nullopt;
      if (got == TryReceive::Received) co_return frame;
      co_await sleep(ROOM_POLL);
    }
  }

  // Queues one datagram, counting what the path has been given. A frame's
  // own datagrams mark when its last went: the viewer's wait for a lost
  // chunk starts after that, once a newer frame shows the gap, and a paced
  // keyframe may take longer to go than that wait.
  DatagramSend send(std::span<const std::uint8_t> datagram, std::uint64_t group) {
    const std::uint64_t frame = frame_of(group);
    if (sent_frames_.empty() || sent_frames_.back().frame < frame) {
      sent_frames_.push_back({frame, clock_()});
      if (sent_frames_.size() > FRAMES_REMEMBERED) sent_frames_.pop_front();
    } else if (sent_frames_.back().frame == frame && group == group_of(frame, Pass::First)) {
      sent_frames_.back().last_went = clock_();
    }
    if (group == group_of(frame, Pass::First) && sent_frames_.back().frame == frame)
      ++sent_frames_.back().chunks;
    const DatagramSend sent = connection_.send_datagram(datagram, group);
    if (sent == DatagramSend::Sent) {
      given_ += static_cast<std::int64_t>(datagram.size());
      ++given_datagrams_;
      largest_given_ = std::max(largest_given_, datagram.size());
      last_given_ = clock_();
    }
    return sent;
  }

  // One look at the path while the sender waits: sheds what went stale,
  // reads the path, sends again what it lost and asks for a keyframe that
  // waited for the rate to fall.
  PathStats tend() {
    shed_stale();
    const PathStats stats = observe();
    resend_lost();
    ask_once_lowered();
    return stats;
  }

  // Reads the path: what it has drained and whether it loses packets.
  PathStats observe() {
    const PathStats stats = connection_.stats();
    const auto now = clock_();
    if (stats.lost_packets > lost_packets_) {
      // A lost packet leaves the flight without being delivered: counted as
      // a full one, so a burst of losses never reads as a burst of drain.
      lost_bytes_ += static_cast<std::int64_t>((stats.lost_packets - lost_packets_) * largest_given_);
    }
    lost_packets_ = stats.lost_packets;
    losses_.push_back({now, given_datagrams_, lost_packets_});
    while (losses_.size() > 2 && now - losses_[1].at >= LOSS_WINDOW) losses_.pop_front();
    const bool shed = stats.datagrams_shed != datagrams_shed_;
    // Shed datagrams leave the queue undelivered; counted as full ones too.
    shed_bytes_ += static_cast<std::int64_t>((stats.datagrams_shed - datagrams_shed_) * largest_given_);
    datagrams_shed_ = stats.datagrams_shed;
    const std::int64_t delivered = given_ - lost_bytes_ - shed_bytes_ -
                                   static_cast<std::int64_t>(stats.send_queue_bytes) -
                                   static_cast<std::int64_t>(stats.bytes_in_flight);
    drain_.sample(now, delivered, shed);
    // Rate control reads differences of a count that never runs back.
    delivered_ = std::max(delivered, delivered_);
    feedback_->delivered(delivered_);
    feedback_->rtt_seen(stats.latest_rtt);
    return stats;
  }

  std::chrono::nanoseconds rtt() const { return rtt_; }
  // Bytes a second the path has been seen to carry over a few frame
  // intervals lately, if known.
  std::optional<double> drain_rate() const { return drain_.rate(clock_()); }
  // What the path carries now, while it loses a good share of what it is
  // given; nothing while it does not.
  std::optional<double> congested_drain() const {
    if (!filled()) return std::nullopt;
    const auto now = clock_();
    if (const auto latest = drain_.latest(now)) return latest;
    // Shedding the queue restarts the drain's windows.
    if (filled_carried_ && now - filled_carried_->second < DrainMeter::CARRIED_WINDOW)
      return filled_carried_->first;
    return std::nullopt;
  }

  // True once a frame after the last keyframe (or that keyframe itself) was
  // lost to the viewer: what follows cannot be decoded until another comes.
  bool chain_broken() const { return chain_broken_; }
  void keyframe_taken(std::uint64_t frame_number) {
    chain_broken_ = false;
    keyframe_number_ = frame_number;
    ask_when_lowered_.reset();
  }
  // The viewer lost a frame and asked for a keyframe itself.
  void chain_lost_to_viewer() {
    chain_broken_ = true;
    ask_when_lowered_.reset();
    (void)connection_.shed_datagrams(std::chrono::nanoseconds::zero(), clock_());
  }
  // A frame that will never reach the viewer: the chain breaks, a keyframe is
  // asked for. The viewer cannot tell a frame that never came, so it must not
  // wait for its own request. The capture thread still forces at most one a
  // second.
  void frame_lost() {
    chain_broken_ = true;
    ask_when_lowered_.reset();
    if (keyframe_requested_) keyframe_requested_->store(true);
  }

 private:
  void shed_stale() {
    const auto shed = connection_.shed_datagrams(MAX_QUEUED_VIDEO_AGE, clock_());
    // Frames older than the last keyframe no longer matter to the chain.
    const bool breaks = std::any_of(shed.begin(), shed.end(),
                                    [&](std::uint64_t group) { return frame_of(group) >= keyframe_number_; });
    if (breaks) frame_lost();
  }

  // The path loses a good share of what it was given over the last window:
  // it is full, not merely lossy.
  bool filled() const {
    if (losses_.size() < 2) return false;
    const std::uint64_t lost = losses_.back().lost - losses_.front().lost;
    const std::uint64_t given = losses_.back().given - losses_.front().given;
    return lost >= LOSING_LEAST && static_cast<double>(lost) >= LOSING_SHARE * static_cast<double>(given);
  }

  // The same, and `frame` lost a large share of its own chunks: more than a
  // lossy link takes, and too much to send again beside the stream.
  bool filled(const SentFrame& frame) const {
    return frame.lost >= FRAME_LOST_LEAST &&
           static_cast<double>(frame.lost) >= FRAME_LOST_SHARE * static_cast<double>(frame.chunks) &&
           filled();
  }

  // A spell of congestion has begun: what is in flight is mostly lost, and
  // sending it again would only add to the queue. The frames count as lost,
  // rate control decides at once, and the keyframe that mends the chain is
  // asked for once the rate is lower (or soon, if it stays), so that it is
  // made for what the path carries now.
  void path_filled() {
    chain_broken_ = true;
    const auto now = clock_();
    const auto carried = drain_.latest(now);
    if (carried) filled_carried_ = {*carried, now};
    feedback_->path_filled(carried ? std::optional<double>(*carried * 8.0) : std::nullopt);
    // The frames still queued cannot be shown; the keyframe must not wait
    // behind them.
    (void)connection_.shed_datagrams(std::chrono::nanoseconds::zero(), now);
    if (!bitrate_target_ || !keyframe_requested_) {
      frame_lost();
      return;
    }
    ask_when_lowered_ = LoweringAwaited{bitrate_target_->load(), now};
  }
  void ask_once_lowered() {
    if (!ask_when_lowered_) return;
    if (bitrate_target_->load() >= ask_when_lowered_->rate &&
        clock_() - ask_when_lowered_->since < LOWERING_AWAITED)
      return;
    frame_lost();
  }

  // How long after a frame's last datagram its lost chunks still go again.
  std::chrono::nanoseconds repair_horizon() const { return repair_wait(rtt_) + REPAIR_MARGIN; }
  // A lost chunk of the last frame could still be sent again in time.
  bool repair_due() const {
    return !sent_frames_.empty() && clock_() - sent_frames_.back().last_went <= repair_horizon();
  }

  // Sends again what the path lost of frames the viewer still holds for it:
  // a chunk costs the path what its loss did, where the keyframe a lost frame
  // calls for costs many frames' worth. Lost chunks of frames before the last
  // keyframe, or while one is awaited, matter no more.
  void resend_lost() {
    auto lost = connection_.take_lost_datagrams();
    if (lost.empty()) return;
    const auto now = clock_();
    const auto horizon = repair_horizon();
    for (const auto& d : lost) {
      const std::uint64_t frame = frame_of(d.group);
      if (chain_broken_ || frame < keyframe_number_) continue;
      const auto went = std::find_if(sent_frames_.begin(), sent_frames_.end(),
                                     [&](const auto& f) { return f.frame == frame; });
      if (went != sent_frames_.end() && d.group == group_of(frame, Pass::First)) ++went->lost;
      if (went != sent_frames_.end() && filled(*went)) {
        path_filled();
        continue;
      }
      // A frame's chunks may wait long in the queues before they leave (a
      // paced keyframe, a slow path), and the viewer's wait starts only as
      // they arrive: the chunk is late only if it also went into a packet
      // longer ago than the horizon.
      const bool forgotten = went == sent_frames_.end();
      if (forgotten || (now - went->last_went > horizon &&
                        Clock::now() - d.written_at > horizon)) {
        frame_lost();
        continue;
      }
      if (send(d.bytes, group_of(frame, Pass::Repair)) == DatagramSend::Sent)
        feedback_->passed_on(1, d.bytes.size(), true);
    }
  }

  Connection connection_;
  std::optional<Connection> carrier_;
  std::function<Clock::time_point()> clock_;
  std::shared_ptr<std::atomic<bool>> session_stop_;
  std::shared_ptr<std::atomic<bool>> keyframe_requested_;
  std::shared_ptr<SendFeedback> feedback_;
  std::shared_ptr<const std::atomic<std::uint32_t>> bitrate_target_;
  // A keyframe to ask for once the target falls below `rate`.
  struct LoweringAwaited {
    std::uint32_t rate;
    Clock::time_point since;
  };
  std::optional<LoweringAwaited> ask_when_lowered_;
  // Bytes a second the path carried when it was last found filled up.
  std::optional<std::pair<double, Clock::time_point>> filled_carried_;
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
  std::optional<Clock::time_point> last_given_;
  std::uint64_t given_datagrams_ = 0;
  // Datagrams given and packets lost, sampled over the last loss window.
  struct LossSample {
    Clock::time_point at;
    std::uint64_t given;
    std::uint64_t lost;
  };
  std::deque<LossSample> losses_;
  // Recent frames, oldest first.
  std::deque<SentFrame> sent_frames_;
  // Read over a few frame intervals: a token bucket's burst or a batch of
  // acknowledgements inflates a shorter window past what the path carries.
  DrainMeter drain_{DrainMeter::CARRIED_WINDOW};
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
              shared.clock, shared.bitrate_target);
  // Keyframes at a multiple of the target, down to what the path drains, and
  // never slower than the target itself unless the path is full.
  Spacer spacer([&, target = shared.bitrate_target]() -> std::optional<double> {
    if (!target) return std::nullopt;
    const double at_target = static_cast<double>(target->load()) / 8.0;
    const double fastest = at_target * KEYFRAME_PACING_GAIN;
    const auto drains = watch.drain_rate();
    const double pace = drains ? std::clamp(*drains, at_target, fastest) : fastest;
    if (const auto carried = watch.congested_drain())
      return std::min(pace, std::max(SPELL_PACING_SHARE * *carried, SLOWEST_PACING));
    return pace;
  });
  std::uint32_t frame_counter = 0;
  std::uint64_t frame_number = 0;  // send-queue groups; never wraps
  bool keyframe_behind = false;  // the last frame was a keyframe
  bool keyframe_queued = false;
  // Sends a frame; false once the connection has closed.
  const auto send_frame = [&](const std::vector<std::vector<std::uint8_t>>& datagrams,
                              std::uint64_t group) {
    // Where the window over this burst's drain starts.
    (void)watch.observe();
    for (const auto& datagram : datagrams) {
      if (watch.send(datagram, group) != DatagramSend::Sent && connection.close_reason())
        return false;
    }
    feedback->passed_on(datagrams.size(), bytes_of(datagrams), false);
    return true;
  };
  // The same, each datagram after its time at the pacing rate.
  const auto send_paced = [&](const std::vector<std::vector<std::uint8_t>>& datagrams,
                              std::uint64_t group) -> asio::awaitable<bool> {
    for (const auto& datagram : datagrams) {
      co_await spacer.before(datagram.size());
      (void)watch.observe();
      if (watch.send(datagram, group) != DatagramSend::Sent && connection.close_reason()) {
        co_return false;
      }
      feedback->passed_on(1, datagram.size(), false);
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

    // The viewer drops every delta until a keyframe: the ones still queued
    // would only hold the keyframe up.
    if (feedback->take_viewer_lost_chain()) watch.chain_lost_to_viewer();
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
    ++frame_number;
    // What the path loses of either kind goes again, chunk by chunk, as the
    // stack declares it lost (PathWatch::resend_lost).
    if (keyframe) {
      watch.keyframe_taken(frame_number);
      feedback->keyframe_taken();
      keyframe_queued = true;
      keyframe_behind = true;
    }
    // A keyframe goes paced; so does every frame while the path is full: the
    // frames that waited behind a keyframe would overflow it again.
    const std::uint64_t group = group_of(frame_number, Pass::First);
    if (keyframe || watch.congested_drain()) {
      if (!co_await send_paced(datagrams, group)) co_return;
    } else if (!send_frame(datagrams, group)) {
      co_return;
    }
    if (session_stop->load()) co_return;
  }
}

}  // namespace vesk
