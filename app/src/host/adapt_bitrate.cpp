#include "app/src/host/adapt_bitrate.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/src/host/rate_control.h"
#include "app/src/protocol/video_datagram.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The tick's record: the path's statistics and what the sender saw.
RateFeedback feedback_of(const PathStats& stats, SendFeedback* feedback) {
  RateFeedback record;
  record.rtt = stats.rtt;
  record.min_rtt = stats.min_rtt;
  record.latest_rtt = stats.latest_rtt;
  record.lost_total = stats.lost_packets;
  if (feedback) {
    record.queue_delay = feedback->take_queue_delay(std::chrono::steady_clock::now(), RATE_CONTROL_INTERVAL);
    record.output = feedback->take_output();
  }
  return record;
}

RateTicks scheduled_ticks(asio::any_io_executor executor) {
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::steady_clock::now());
  return [timer]() -> asio::awaitable<bool> {
    co_await timer->async_wait(asio::use_awaitable);
    // The next deadline follows the schedule, not the time this turn took.
    timer->expires_at(timer->expiry() + RATE_CONTROL_INTERVAL);
    co_return true;
  };
}

// Ends on `session_stop`, the end of the ticks or a tick that finds the
// connection closed.
asio::awaitable<void> tick_rate(Connection connection,
                                std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target,
                                SharedFlag session_stop, std::shared_ptr<SendFeedback> feedback,
                                RateTicks ticks) {
  RateController controller;
  while (!session_stop->load()) {
    if (!co_await ticks()) co_return;
    if (session_stop->load() || connection.close_reason()) co_return;
    if (auto rate = controller.on_tick(feedback_of(connection.stats(), feedback.get())))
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
      if (!feedback || feedback->keyframe_wanted(std::chrono::steady_clock::now()))
        keyframe_requested->store(true);
    }
  }
}

}  // namespace

asio::awaitable<void> adapt_bitrate(Connection connection,
                                    std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target,
                                    std::shared_ptr<std::atomic<bool>> session_stop,
                                    std::shared_ptr<SendFeedback> feedback, RateTicks ticks) {
  if (!ticks) ticks = scheduled_ticks(co_await asio::this_coro::executor);
  // Two loops side by side on this task; whichever ends first ends the other.
  auto ended = co_await first_of(
      tick_rate(connection, bitrate_target, session_stop, feedback, std::move(ticks)),
      take_keyframe_requests(connection, keyframe_requested, session_stop, feedback));
  (void)ended;
}

}  // namespace vesk
