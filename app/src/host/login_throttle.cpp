#include "app/src/host/login_throttle.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "net/src/lib/peer_source.h"

namespace vesk {

LoginThrottle::Turn::Turn(Turn&& other) noexcept
    : owner_(std::move(other.owner_)), source_(std::move(other.source_)), due_(other.due_) {
  other.owner_.reset();
}

LoginThrottle::Turn::~Turn() {
  if (owner_) owner_->turn_ended(source_, Outcome::Abandoned);
}

void LoginThrottle::Turn::failed() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->turn_ended(source_, Outcome::Failed);
}

void LoginThrottle::Turn::succeeded() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->turn_ended(source_, Outcome::Succeeded);
}

LoginThrottle::LoginThrottle(LoginThrottlePolicy policy, Clock now)
    : policy_(policy), now_(std::move(now)), budget_(policy.budget) {}

std::chrono::steady_clock::duration LoginThrottle::delay_after(unsigned failures) const {
  if (failures < policy_.free_failures) return {};
  auto delay = policy_.first_delay;
  for (unsigned i = policy_.free_failures; i < failures && delay < policy_.max_delay; ++i) delay *= 2;
  return std::min(delay, policy_.max_delay);
}

LoginThrottle::TimePoint LoginThrottle::source_due(const std::string& source, TimePoint now) const {
  const auto found = entries_.find(source);
  if (found == entries_.end()) return now;
  const Entry& e = found->second;
  if (e.in_flight == 0 && now - e.last_seen >= policy_.forget_after) return now;
  return std::max(now, e.next_turn);
}

std::optional<LoginThrottle::Turn> LoginThrottle::take_turn(const std::string& source, TimePoint latest) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  const TimePoint due = std::max(source_due(source, now), budget_.next_due(now));
  // One due at once is always given, however little time is left.
  if (due > now && due > latest) return std::nullopt;
  Entry& e = entry(source, now);
  ++e.in_flight;
  // Counted as failed until told otherwise, so the turn after it waits as
  // it would after a failure.
  e.next_turn = due + delay_after(e.failures + e.in_flight);
  e.last_seen = std::max(e.last_seen, due);
  budget_.take(due);
  return Turn(shared_from_this(), source, due);
}

std::chrono::steady_clock::duration LoginThrottle::wait_before_check(const std::string& source) const {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  return std::max(source_due(source, now), budget_.next_due(now)) - now;
}

void LoginThrottle::failed(const std::string& source) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  add_failure(entry(source, now), now);
}

void LoginThrottle::succeeded(const std::string& source) {
  std::lock_guard lock(mutex_);
  entries_.erase(source);
}

bool LoginThrottle::holding_back() const {
  std::lock_guard lock(mutex_);
  return budget_.spent(now_());
}

void LoginThrottle::renew() {
  std::lock_guard lock(mutex_);
  budget_.refill();
}

void LoginThrottle::add_failure(Entry& e, TimePoint now) {
  ++e.failures;
  // The wait counts from the failure; turns still out keep theirs.
  const TimePoint after = now + delay_after(e.failures + e.in_flight);
  e.next_turn = e.in_flight > 0 ? std::max(e.next_turn, after) : after;
  e.last_seen = std::max(e.last_seen, now);
}

void LoginThrottle::turn_ended(const std::string& source, Outcome outcome) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (outcome != Outcome::Failed) budget_.give_back();
  if (outcome == Outcome::Succeeded) {
    entries_.erase(source);
    return;
  }
  const auto found = entries_.find(source);
  // Forgotten meanwhile (a success, or room made for others): a failure
  // starts it again, a turn given up leaves nothing to record.
  if (found == entries_.end()) {
    if (outcome == Outcome::Failed) add_failure(entry(source, now), now);
    return;
  }
  Entry& e = found->second;
  if (e.in_flight > 0) --e.in_flight;
  if (outcome == Outcome::Failed) add_failure(e, now);
}

LoginThrottle::Entry& LoginThrottle::entry(const std::string& source, TimePoint now) {
  auto found = entries_.find(source);
  if (found != entries_.end() && found->second.in_flight == 0 &&
      now - found->second.last_seen >= policy_.forget_after) {
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    make_room(now);
    found = entries_.emplace(source, Entry{0, 0, now, now}).first;
  }
  return found->second;
}

void LoginThrottle::make_room(TimePoint now) {
  std::erase_if(entries_, [&](const auto& e) {
    return e.second.in_flight == 0 && now - e.second.last_seen >= policy_.forget_after;
  });
  while (!entries_.empty() && entries_.size() >= policy_.max_sources) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    }));
  }
}

std::string login_source(std::string_view peer_label) {
  const auto colon = peer_label.rfind(':');
  if (colon == std::string_view::npos) return std::string(peer_label);
  const std::string_view port = peer_label.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::string(peer_label);
  std::error_code bad;
  const auto address = asio::ip::make_address(std::string(peer_label.substr(0, colon)), bad);
  if (bad) return std::string(peer_label);
  return peer_source(address);
}

}  // namespace vesk
