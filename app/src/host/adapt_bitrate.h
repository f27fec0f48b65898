#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/src/host/send_feedback.h"
#include "net/src/lib/quic_connection.h"

namespace vesk {

// Waits for the next rate-control tick and gives its time; nothing ends the
// task.
using RateTicks =
    std::function<asio::awaitable<std::optional<std::chrono::steady_clock::time_point>>()>;

// The host session's rate controller: every 500 ms (first tick at once, the
// schedule kept however long a turn takes, and a tick at once when `feedback`
// tells the path has filled up; or at each of `ticks`) it turns
// the path's statistics and the video sender's `feedback` into one record and
// that into a new target bit rate (RateController); between ticks it turns
// the viewer's keyframe requests into `keyframe_requested` (and tells the
// sender, through `feedback`, that the viewer drops deltas until then),
// except those that `feedback` says a keyframe on its way already answers. Ends on
// `session_stop`, a datagram receive error or a tick that finds the
// connection closed. Without `feedback` there is no queue delay, the screen
// counts as busy and every request counts.
asio::awaitable<void> adapt_bitrate(Connection connection,
                                    std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_target,
                                    std::shared_ptr<std::atomic<bool>> session_stop,
                                    std::shared_ptr<SendFeedback> feedback = nullptr,
                                    RateTicks ticks = nullptr);

}  // namespace vesk
