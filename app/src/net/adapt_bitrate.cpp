/*
 * Waits in a loop for whichever comes first, the next rate-control tick or an incoming datagram. A
 * tick hands the path's round trip and lost-packet count to the controller and publishes any new
 * bitrate through a shared atomic; a keyframe request raises a shared flag. The loop ends on the
 * stop flag, a failed datagram read or a closed connection.
 */
#include "app/src/net/adapt_bitrate.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/src/net/rate_control.h"
#include "app/src/net/video_datagram.h"
#include "base/runtime.h"

namespace vesk {
namespace {

// Waits for the tick due at `deadline`; the schedule does not drift with
// datagram turns.
asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> adapt_bitrate(Connection connection, std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target,
                                    std::shared_ptr<std::atomic<bool>> session_stop) {
  RateController controller;
  // The first tick is due at once.
  auto next_tick = std::chrono::steady_clock::now();
  while (!session_stop->load()) {
    auto event = co_await first_of(wait_until(next_tick), connection.read_datagram());
    if (event.index() == 1) {
      auto& datagram = std::get<1>(event);
      if (!datagram) co_return;
      if (!datagram->empty() && (*datagram)[0] == static_cast<std::uint8_t>(DatagramKind::KeyframeRequest)) {
        keyframe_requested->store(true);
      }
      continue;
    }
    // Stepped from the old deadline, not from now, so a late turn shortens the next wait.
    next_tick += RATE_CONTROL_INTERVAL;
    if (connection.close_reason()) co_return;
    const PathStats stats = connection.stats();
    if (auto rate = controller.on_tick(stats.rtt, stats.lost_packets)) bitrate_target->store(*rate);
  }
}

}  // namespace vesk
