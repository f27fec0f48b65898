/*
 * Passes measurements between threads through separate atomics, without a lock. Sender calls add
 * to a counter or lower a minimum, and the take calls swap it back to its empty value, so each
 * amount is reported once and a second taker would split the figures. Keyframe requests pass a
 * time gate that keyframe_wanted closes and keyframe_sent reopens. The send queue allowance is a
 * plain calculation that shares none of this state.
 */
#include "app/src/host/send_feedback.h"

#include <algorithm>

namespace vesk {
namespace {

// Room for at least a few full datagrams, so a small frame never waits on a
// path whose window is tiny.
constexpr std::size_t MIN_ALLOWANCE = 4 * 1200;

}  // namespace

std::size_t send_queue_allowance(const PathStats& stats, std::chrono::nanoseconds interval) {
  if (stats.rtt.count() <= 0 || stats.congestion_window == 0)
    return std::numeric_limits<std::size_t>::max();
  // A window of 60000 bytes over a 50 ms round trip drains 1.2 MB a second, so a 33 ms interval
  // allows 39600 bytes.
  const double per_second =
      static_cast<double>(stats.congestion_window) * 1e9 / static_cast<double>(stats.rtt.count());
  const double bytes = per_second * static_cast<double>(interval.count()) / 1e9;
  // Converting a double too large for size_t is undefined, so huge results become no limit before
  // the cast.
  if (bytes >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return std::max(MIN_ALLOWANCE, static_cast<std::size_t>(bytes));
}

void SendFeedback::frame_waited(std::chrono::nanoseconds wait) {
  const std::int64_t value = std::max<std::int64_t>(0, wait.count());
  std::int64_t seen = shortest_wait_.load();
  // A failed exchange reloads `seen`, so the loop ends once this wait is stored or another thread
  // has stored one as short.
  while (value < seen && !shortest_wait_.compare_exchange_weak(seen, value)) {
  }
}

void SendFeedback::waiting_since(Clock::time_point since) { waiting_since_.store(ticks(since)); }

std::chrono::nanoseconds SendFeedback::take_queue_delay(Clock::time_point now,
                                                        std::chrono::nanoseconds tick) {
  const std::int64_t shortest = shortest_wait_.exchange(NONE);
  // One frame that found room at once makes this zero, however long the others waited.
  if (shortest != NONE) return Clock::duration(shortest);
  const std::int64_t since = waiting_since_.load();
  if (since == 0) return std::chrono::nanoseconds::zero();
  const auto waited = now - Clock::time_point(Clock::duration(since));
  // With a 500 ms tick, a wait of 700 ms so far is reported whole and one of 300 ms as zero.
  return waited >= tick ? std::chrono::duration_cast<std::chrono::nanoseconds>(waited)
                        : std::chrono::nanoseconds::zero();
}

void SendFeedback::frame_made(std::size_t bytes, bool keyframe) {
  made_bytes_.fetch_add(bytes);
  if (!keyframe) made_delta_bytes_.fetch_add(bytes);
}

EncoderOutput SendFeedback::take_output() {
  // Each counter is taken on its own: a frame counted between two exchanges
  // lands partly in the next tick, which a 500 ms tick does not notice.
  EncoderOutput output;
  output.bytes = made_bytes_.exchange(0);
  output.delta_bytes = made_delta_bytes_.exchange(0);
  return output;
}

void SendFeedback::passed_on(std::uint64_t datagrams, std::uint64_t bytes, bool repair) {
  sent_datagrams_.fetch_add(datagrams);
  sent_bytes_.fetch_add(bytes);
  if (repair) repair_bytes_.fetch_add(bytes);
}

SentTraffic SendFeedback::take_sent() {
  SentTraffic sent;
  sent.datagrams = sent_datagrams_.exchange(0);
  sent.bytes = sent_bytes_.exchange(0);
  sent.repair_bytes = repair_bytes_.exchange(0);
  return sent;
}

void SendFeedback::rtt_seen(std::chrono::nanoseconds rtt) {
  if (rtt <= std::chrono::nanoseconds::zero()) return;
  const std::int64_t value = rtt.count();
  std::int64_t seen = rtt_floor_.load();
  while (value < seen && !rtt_floor_.compare_exchange_weak(seen, value)) {
  }
}

std::chrono::nanoseconds SendFeedback::take_rtt_floor() {
  const std::int64_t floor = rtt_floor_.exchange(NONE);
  return std::chrono::nanoseconds(floor == NONE ? 0 : floor);
}

bool SendFeedback::keyframe_wanted(Clock::time_point now) {
  std::int64_t quiet = keyframe_quiet_until_.load();
  bool wanted = false;
  for (;;) {
    if (ticks(now) < quiet) break;
    // Of several requests racing here one wins; the others reload NONE and stop at the check
    // above.
    if (keyframe_quiet_until_.compare_exchange_weak(quiet, NONE)) {
      wanted = true;
      break;
    }
  }
  // Counted once the answer is settled, so a reader of the count sees it.
  requests_heard_.fetch_add(1);
  return wanted;
}

void SendFeedback::path_filled(std::optional<double> carried) {
  // An unknown rate gets its own negative mark, so path_filled_pending still turns true though
  // take_path_filled returns nothing.
  path_filled_.store(carried && *carried >= 0 ? static_cast<std::int64_t>(*carried) : FILLED_UNKNOWN);
}

std::optional<double> SendFeedback::take_path_filled() {
  const std::int64_t carried = path_filled_.exchange(NOT_FILLED);
  if (carried < 0) return std::nullopt;
  return static_cast<double>(carried);
}

// Also closes the gate for keyframes no request asked for.
void SendFeedback::keyframe_taken() { keyframe_quiet_until_.store(NONE); }

void SendFeedback::keyframe_sent(Clock::time_point now, std::chrono::nanoseconds rtt) {
  // With a 40 ms round trip, requests in the next 20 ms are still held back.
  keyframe_quiet_until_.store(ticks(now + std::chrono::duration_cast<Clock::duration>(rtt / 2)));
}

}  // namespace vesk
