#include "app/src/host/login_budget.h"

#include <algorithm>

namespace vesk {

// A virtual schedule: each check books one `pace` after the end of the last
// booking (or after now, when the schedule lies in the past); a check may run
// as soon as its booking ends within `burst` paces of its own time.
LoginBudget::LoginBudget(LoginBudgetPolicy policy) : policy_(policy) {
  if (policy_.burst == 0) policy_.burst = 1;
}

LoginBudget::TimePoint LoginBudget::next_due(TimePoint now) const {
  if (!booked_until_) return now;
  const auto tolerance = policy_.pace * static_cast<long>(policy_.burst - 1);
  return std::max(now, *booked_until_ - tolerance);
}

void LoginBudget::take(TimePoint due) {
  const TimePoint start = booked_until_ ? std::max(*booked_until_, due) : due;
  booked_until_ = start + policy_.pace;
}

void LoginBudget::give_back() {
  if (booked_until_) *booked_until_ -= policy_.pace;
}

void LoginBudget::refill() { booked_until_.reset(); }

}  // namespace vesk
