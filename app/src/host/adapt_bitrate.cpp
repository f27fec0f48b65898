#include "app/src/host/adapt_bitrate.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "app/src/host/rate_control.h"
#include "app/src/protocol/video_datagram.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using Clock = std::chrono::steady_clock;

// How often rate control looks whether the sender found the path filled up.
constexpr std::chrono::milliseconds FILLED_POLL{10};

// Turns what the stack and the sender report into one record a tick, with
// the tick's own length: a turn may come late on a busy runtime.
class FeedbackReader {
 public:
  FeedbackReader(SendFeedback* feedback, Clock::time_point start)
      : feedback_(feedback), last_tick_(start) {
    if (feedback_) delivered_ = feedback_->delivered_total();
  }

  RateFeedback read(const PathStats& stats, Clock::time_point now) {
    RateFeedback record;
    record.rtt = stats.rtt;
    record.latest_rtt = stats.latest_rtt;
    record.min_rtt = stats.min_rtt;
    record.lost_total = stats.lost_packets;
    record.interval = now - last_tick_;
    last_tick_ = now;
    if (feedback_) {
      record.queue_delay = feedback_->take_queue_delay(now, RATE_CONTROL_INTERVAL);
      record.output = feedback_->take_output();
      record.sent = feedback_->take_sent();
      record.rtt_floor = feedback_->take_rtt_floor();
      record.path_filled = feedback_->take_path_filled();
      const std::int64_t delivered = feedback_->delivered_total();
      record.delivered = static_cast<std::uint64_t>(std::max<std::int64_t>(0, delivered - delivered_));
      delivered_ = delivered;
    }
    return record;
  }

 private:
  SendFeedback* feedback_;
  Clock::time_point last_tick_;
  std::int64_t delivered_ = 0;
};

// Every RATE_CONTROL_INTERVAL; at once (and the schedule from there) when
// the sender finds the path filled up, as a spell of congestion starts: the
// frames made meanwhile, and the keyframe that mends what the spell lost,
// would be made for a rate the path no longer carries.
RateTicks scheduled_ticks(asio::any_io_executor executor, std::shared_ptr<SendFeedback> feedback) {
  struct Schedule {
    asio::steady_timer timer;
    Clock::time_point next;
  };
  auto schedule = std::make_shared<Schedule>(Schedule{asio::steady_timer(executor), Clock::now()});
  return [schedule, feedback]() -> asio::awaitable<std::optional<Clock::time_point>> {
    for (;;) {
      const auto now = Clock::now();
      // The next deadline follows the schedule, not the time this turn took.
      if (now >= schedule->next) {
        schedule->next += RATE_CONTROL_INTERVAL;
        co_return now;
      }
      if (feedback && feedback->path_filled_pending()) {
        schedule->next = now + RATE_CONTROL_INTERVAL;
        co_return now;
      }
      schedule->timer.expires_at(feedback ? std::min(schedule->next, now + FILLED_POLL) : schedule->next);
      co_await schedule->timer.async_wait(asio::use_awaitable);
    }
  };
}

// Ends on `session_stop`, the end of the ticks or a tick that finds the
// connection closed.
asio::awaitable<void> tick_rate(Connection connection,
                                std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target,
                                SharedFlag session_stop, std::shared_ptr<SendFeedback> feedback,
                                RateTicks ticks) {
  RateController controller;
  // The first tick comes at once: it spans next to no time.
  FeedbackReader reader(feedback.get(), Clock::now());
  while (!session_stop->load()) {
    const auto now = co_await ticks();
    if (!now) co_return;
    if (session_stop->load() || connection.close_reason()) co_return;
    if (auto rate = controller.on_tick(reader.read(connection.stats(), *now)))
      bitrate_target->store(*rate);
  }
}

// Turns every KeyframeRequest into `keyframe_requested`. The receive is never
// raced against anything: a datagram it has taken off the connection always
// gets looked at. Ends on `session_stop` or a receive error.
asio::awaitable<void> take_keyframe_requests(Connection connection, SharedFlag keyframe_requested,
                                             SharedFlag session_stop,
                                             std::shared_ptr<SendFeedback> feedback) {
  while (!session_stop->load()) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) co_return;
    if (!datagram->empty() && (*datagram)[0] == static_cast<std::uint8_t>(DatagramKind::KeyframeRequest)) {
      if (!feedback) {
        keyframe_requested->store(true);
      } else if (feedback->keyframe_wanted(std::chrono::steady_clock::now())) {
        feedback->viewer_lost_chain();
        keyframe_requested->store(true);
      }
    }
  }
}

}  // namespace

asio::awaitable<void> adapt_bitrate(Connection connection,
                                    std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target,
                                    std::shared_ptr<std::atomic<bool>> session_stop,
                                    std::shared_ptr<SendFeedback> feedback, RateTicks ticks) {
  if (!ticks) ticks = scheduled_ticks(co_await asio::this_coro::executor, feedback);
  // Two loops side by side on this task; whichever ends first ends the other.
  auto ended = co_await first_of(
      tick_rate(connection, bitrate_target, session_stop, feedback, std::move(ticks)),
      take_keyframe_requests(connection, keyframe_requested, session_stop, feedback));
  (void)ended;
}

}  // namespace vesk
