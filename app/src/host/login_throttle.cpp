#include "app/src/host/login_throttle.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "net/src/lib/peer_source.h"

namespace vesk {

LoginThrottle::LoginThrottle(LoginThrottlePolicy policy, Clock now) : policy_(policy), now_(std::move(now)) {}

std::chrono::steady_clock::duration LoginThrottle::delay_after(unsigned failures) const {
  if (failures < policy_.free_failures) return {};
  auto delay = policy_.first_delay;
  for (unsigned i = policy_.free_failures; i < failures && delay < policy_.max_delay; ++i) delay *= 2;
  return std::min(delay, policy_.max_delay);
}

std::chrono::steady_clock::duration LoginThrottle::wait_before_check(const std::string& source) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(source);
  if (found == entries_.end()) return {};
  const auto due = found->second.last_failure + delay_after(found->second.failures);
  const auto now = now_();
  return due > now ? due - now : std::chrono::steady_clock::duration{};
}

void LoginThrottle::failed(const std::string& source) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  auto found = entries_.find(source);
  if (found != entries_.end() && now - found->second.last_failure >= policy_.forget_after) {
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    make_room(now);
    found = entries_.emplace(source, Entry{}).first;
  }
  ++found->second.failures;
  found->second.last_failure = now;
}

void LoginThrottle::succeeded(const std::string& source) {
  std::lock_guard lock(mutex_);
  entries_.erase(source);
}

void LoginThrottle::make_room(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last_failure >= policy_.forget_after; });
  while (!entries_.empty() && entries_.size() >= policy_.max_sources) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_failure < b.second.last_failure;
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
