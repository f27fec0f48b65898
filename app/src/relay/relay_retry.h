#pragma once

// How an unattended relay host paces its attempts: a back-off that doubles
// from about a second up to about a minute, with jitter so that hosts cut off
// together do not come back together, on a clock tests can drive.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>

#include "app/src/relay/relay_reach.h"

namespace vesk {

// The first pause after a failure, and the longest, before jitter.
inline constexpr std::chrono::seconds RELAY_RETRY_FIRST{1};
inline constexpr std::chrono::seconds RELAY_RETRY_LONGEST{60};
// Each pause is its nominal length times a factor drawn from [1 - J, 1 + J).
inline constexpr double RELAY_RETRY_JITTER = 0.2;

// Uniform draws from [0, 1).
using JitterSource = std::function<double()>;

class RetryBackoff {
 public:
  // An empty `jitter` draws from a generator seeded by the system.
  explicit RetryBackoff(JitterSource jitter = {});

  // The pause before the next attempt; each call doubles the nominal length
  // up to RELAY_RETRY_LONGEST.
  std::chrono::milliseconds next();
  // After a successful registration: the next failure starts at the first pause again.
  void reset() { failures_ = 0; }

 private:
  JitterSource jitter_;
  std::mt19937_64 generator_;
  unsigned failures_ = 0;
};

// What the retry pauses run on. The system's steady clock and runtime sleep,
// unless a test puts in a clock of its own.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;

  static RetryClock system();
};

// Waits `pause` on `clock`, in steps of at most `look_every`, and ends early
// once `stop` is set, so a host that is turned off does not sit out a minute.
asio::awaitable<void> retry_pause(const RetryClock& clock,
                                  std::chrono::steady_clock::duration pause,
                                  const std::atomic<bool>& stop,
                                  std::chrono::steady_clock::duration look_every);

// What a relay host uses to reach its relay and pace its attempts.
struct RelayRetryOptions {
  RelayResolver resolve = system_relay_resolver();
  RetryClock clock = RetryClock::system();
  JitterSource jitter;
  std::chrono::steady_clock::duration address_limit = RELAY_ADDRESS_LIMIT;
};

}  // namespace vesk
