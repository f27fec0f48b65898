#include "app/src/host/adapt_bitrate.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/src/host/rate_control.h"
#include "app/src/protocol/video_datagram.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Ticks every 500 ms from the start, whatever the datagrams do. Ends on
// `session_stop` or a tick that finds the connection closed.
asio::awaitable<void> tick_rate(Connection connection,
                                std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target,
                                SharedFlag session_stop, std::shared_ptr<SendFeedback> feedback) {
  RateController controller;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
  while (!session_stop->load()) {
    co_await timer.async_wait(asio::use_awaitable);
    // The next deadline follows the schedule, not the time this turn took.
    timer.expires_at(timer.expiry() + RATE_CONTROL_INTERVAL);
    if (session_stop->load() || connection.close_reason()) co_return;
    const PathStats stats = connection.stats();
    const auto queue_delay = feedback ? feedback->take_queue_delay(std::chrono::steady_clock::now(),
                                                                   RATE_CONTROL_INTERVAL)
                                      : std::chrono::nanoseconds::zero();
    if (auto rate = controller.on_tick(stats.rtt, stats.lost_packets, queue_delay))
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
                                    std::shared_ptr<SendFeedback> feedback) {
  // Two loops side by side on this task; whichever ends first ends the other.
  auto ended = co_await first_of(
      tick_rate(connection, bitrate_target, session_stop, feedback),
      take_keyframe_requests(connection, keyframe_requested, session_stop, feedback));
  (void)ended;
}

}  // namespace vesk
