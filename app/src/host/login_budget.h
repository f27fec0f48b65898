#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace vesk {

// How many password checks a host may lose, whatever their sources.
struct LoginBudgetPolicy {
  // Checks that may fail one after another before the pace applies.
  std::size_t burst = 10;
  // One more check per this much time once the burst is spent: about 60 an hour.
  std::chrono::steady_clock::duration pace = std::chrono::minutes(1);
};

// The host-wide budget of failed password checks, as a schedule of turns: a
// check takes the next turn (counted as failed until it turns out right) and
// waits until it is due. Not thread-safe; the login throttle guards it.
class LoginBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LoginBudget(LoginBudgetPolicy policy = {});

  // When a check asked for at `now` could run.
  TimePoint next_due(TimePoint now) const;
  // Takes the turn at `due` (not before next_due).
  void take(TimePoint due);
  // A check that was right gives its turn back.
  void give_back();
  // True while a check asked for at `now` would have to wait.
  bool spent(TimePoint now) const { return next_due(now) > now; }
  // The whole burst again: a new password, nothing learnt so far counts.
  void refill();

 private:
  LoginBudgetPolicy policy_;
  // Once the burst is spent, the turns taken run until here; before it the
  // budget is full.
  std::optional<TimePoint> booked_until_;
};

}  // namespace vesk
