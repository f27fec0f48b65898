/*
 * Works out the jittered pauses between attempts and waits them out in short steps. RetryBackoff
 * stores just a failure count and derives the pause from it on each call, while retry_pause reads
 * the time and sleeps only through the RetryClock it is given.
 */
#include "app/src/relay/relay_retry.h"

#include <algorithm>
#include <cmath>

#include "base/runtime.h"

namespace vesk {

RetryBackoff::RetryBackoff(JitterSource jitter)
    : jitter_(std::move(jitter)), generator_(std::random_device{}()) {}

std::chrono::milliseconds RetryBackoff::next() {
  using std::chrono::milliseconds;
  milliseconds nominal = RELAY_RETRY_FIRST;
  // Nominal pauses run 1, 2, 4, 8, 16, 32 and 64 s, the last cut to 60 below. Stopping at the cap
  // also keeps a high failure count from overflowing the value.
  for (unsigned i = 0; i < failures_ && nominal < RELAY_RETRY_LONGEST; ++i) nominal *= 2;
  nominal = std::min<milliseconds>(nominal, RELAY_RETRY_LONGEST);
  ++failures_;
  const double draw =
      jitter_ ? jitter_() : std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
  // A draw of 0 gives 0.8, 0.5 gives 1.0 and 1 gives 1.2. The jitter comes after the cap, so a
  // nominal 60 s can become anything from 48 to 72 s.
  const double factor =
      1.0 - RELAY_RETRY_JITTER + 2.0 * RELAY_RETRY_JITTER * std::clamp(draw, 0.0, 1.0);
  return milliseconds(std::llround(static_cast<double>(nominal.count()) * factor));
}

RetryClock RetryClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::duration pause) { return vesk::sleep(pause); }};
}

asio::awaitable<void> retry_pause(const RetryClock& clock,
                                  std::chrono::steady_clock::duration pause,
                                  const std::atomic<bool>& stop,
                                  std::chrono::steady_clock::duration look_every) {
  const auto until = clock.now() + pause;
  for (auto now = clock.now(); !stop.load() && now < until; now = clock.now()) {
    // The smaller of the two keeps the last step from running past the deadline.
    auto sleeping = clock.sleep(std::min(until - now, look_every));
    co_await std::move(sleeping);
  }
}

}  // namespace vesk
