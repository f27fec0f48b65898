/*
 * Schedules password checks so that a source waits longer as its failures add up and the whole
 * host keeps to one budget. take_turn() takes the later of the two due times, books the turn with
 * both and returns it; waiting until it is due is left to the caller. The turn reports one outcome
 * to turn_ended(), which settles both bookings. One mutex guards the entries and the budget, and
 * the private helpers other than turn_ended() expect it to be held already.
 */
#include "app/src/host/login_throttle.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "net/src/lib/peer_source.h"

namespace vesk {

LoginThrottle::Turn::Turn(Turn&& other) noexcept
    : owner_(std::move(other.owner_)), source_(std::move(other.source_)), entry_(other.entry_), due_(other.due_) {
  other.owner_.reset();
}

LoginThrottle::Turn::~Turn() {
  // A turn that was told its outcome or moved from has no owner left, so only an untold one
  // reports itself as abandoned here.
  if (auto owner = std::exchange(owner_, nullptr)) owner->turn_ended(*this, Outcome::Abandoned);
}

void LoginThrottle::Turn::failed() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->turn_ended(*this, Outcome::Failed);
}

void LoginThrottle::Turn::succeeded() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->turn_ended(*this, Outcome::Succeeded);
}

LoginThrottle::LoginThrottle(LoginThrottlePolicy policy, Clock now)
    : policy_(policy), now_(std::move(now)), budget_(policy.budget) {}

// With the default policy, 2 failures give no wait, 3 give 1 s, 4 give 2 s, and 9 reach 64 s, cut
// to 60 s. The loop stops once the maximum is reached, so a large failure count cannot double the
// delay into overflow.
std::chrono::steady_clock::duration LoginThrottle::delay_after(unsigned failures) const {
  if (failures < policy_.free_failures) return {};
  auto delay = policy_.first_delay;
  for (unsigned i = policy_.free_failures; i < failures && delay < policy_.max_delay; ++i) delay *= 2;
  return std::min(delay, policy_.max_delay);
}

// The set is sorted, so its last element is the latest turn out. With 3 failures and one turn out
// due at T, the next is due at T plus the delay after 4 failures, 2 s by default.
LoginThrottle::TimePoint LoginThrottle::next_turn(const Entry& e) const {
  TimePoint next = e.last_failure + delay_after(e.failures);
  // Turns are due one after another, each its delay after the one before,
  // so the last one out decides.
  if (!e.out.empty())
    next = std::max(next, *e.out.rbegin() + delay_after(e.failures + static_cast<unsigned>(e.out.size())));
  return next;
}

bool LoginThrottle::forgotten(const Entry& e, TimePoint now) const {
  // An entry with a turn out does not age out, however old its last failure is.
  return e.out.empty() && now - e.last_failure >= policy_.forget_after;
}

LoginThrottle::TimePoint LoginThrottle::source_due(const std::string& source, TimePoint now) const {
  const auto found = entries_.find(source);
  if (found == entries_.end() || forgotten(found->second, now)) return now;
  return std::max(now, next_turn(found->second));
}

std::optional<LoginThrottle::Turn> LoginThrottle::take_turn(const std::string& source, TimePoint latest) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // Even a source without failures can wait here: with the default budget, ten turns taken at one
  // moment leave the eleventh due a minute later.
  const TimePoint due = std::max(source_due(source, now), budget_.next_due(now));
  // One due at once is always given, however little time is left.
  if (due > now && due > latest) return std::nullopt;
  // Made only after the refusal above, so a login that gets no turn neither adds an entry nor
  // pushes another source out.
  Entry& e = entry(source, now);
  // Counted as failed until told otherwise, so the turn after it waits as
  // it would after a failure.
  e.out.insert(due);
  budget_.take(due);
  return Turn(shared_from_this(), source, e.id, due);
}

std::chrono::steady_clock::duration LoginThrottle::wait_before_check(const std::string& source) const {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // The same due time as in take_turn(), with nothing booked; both parts are at least `now`, so
  // the wait is not negative.
  return std::max(source_due(source, now), budget_.next_due(now)) - now;
}

void LoginThrottle::failed(const std::string& source) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // Counts against the source alone; the host's budget is charged only through turns.
  add_failure(entry(source, now), now);
}

void LoginThrottle::succeeded(const std::string& source) {
  std::lock_guard lock(mutex_);
  // Turns of this source may still be out; they find their entry gone, or one with another id,
  // when they end.
  entries_.erase(source);
}

bool LoginThrottle::holding_back() const {
  std::lock_guard lock(mutex_);
  return budget_.spent(now_());
}

void LoginThrottle::renew(std::span<const std::string> unchanged) {
  std::lock_guard lock(mutex_);
  budget_.refill();
  // Turns still out end unremembered, a failure among them as a first guess
  // at the new password.
  std::erase_if(entries_, [&](const auto& e) { return std::ranges::find(unchanged, e.first) == unchanged.end(); });
}

void LoginThrottle::add_failure(Entry& e, TimePoint now) {
  ++e.failures;
  e.last_failure = std::max(e.last_failure, now);
}

void LoginThrottle::turn_ended(const Turn& turn, Outcome outcome) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // Taking the turn already charged the budget, so a failure just leaves that charge in place.
  if (outcome != Outcome::Failed) budget_.give_back();
  if (outcome == Outcome::Succeeded) {
    entries_.erase(turn.source_);
    return;
  }
  const auto found = entries_.find(turn.source_);
  // Forgotten meanwhile (a success, a renew, or room made for others): a
  // failure starts it again, a turn given up leaves nothing to record.
  if (found == entries_.end() || found->second.id != turn.entry_) {
    if (outcome == Outcome::Failed) add_failure(entry(turn.source_, now), now);
    return;
  }
  Entry& e = found->second;
  // Erases one element through its iterator: turns within the free failures can share a due time,
  // and erasing by value would drop them all.
  if (const auto mine = e.out.find(turn.due_); mine != e.out.end()) e.out.erase(mine);
  if (outcome == Outcome::Failed) {
    add_failure(e, now);
  } else if (e.failures == 0 && e.out.empty()) {
    entries_.erase(found);  // nothing left to remember
  }
}

// The returned reference stays valid while other entries come and go, as map nodes do not move,
// but it ends with its own entry. A new entry gets a fresh id, so turns from an earlier entry of
// the same source do not match it.
LoginThrottle::Entry& LoginThrottle::entry(const std::string& source, TimePoint now) {
  auto found = entries_.find(source);
  if (found != entries_.end() && forgotten(found->second, now)) {
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    // Room is made before the insertion, so the new entry cannot be the one pushed out.
    make_room(now);
    found = entries_.emplace(source, Entry{next_entry_id_++, 0, now, {}}).first;
  }
  return found->second;
}

void LoginThrottle::make_room(TimePoint now) {
  std::erase_if(entries_, [&](const auto& e) { return forgotten(e.second, now); });
  // Goes by last failure alone, so an entry with turns out can go too. Stopping at an empty map
  // lets the caller still add its entry when max_sources is 0.
  while (!entries_.empty() && entries_.size() >= policy_.max_sources) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_failure < b.second.last_failure;
    }));
  }
}

std::string login_source(std::string_view peer_label) {
  // The last colon is the one to split at, since an IPv6 address has colons of its own.
  const auto colon = peer_label.rfind(':');
  if (colon == std::string_view::npos) return std::string(peer_label);
  const std::string_view port = peer_label.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole rest of the label: "relay:7x" stays as it is here, while
  // "relay:7" passes and is kept whole below because "relay" is no address.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::string(peer_label);
  std::error_code bad;
  const auto address = asio::ip::make_address(std::string(peer_label.substr(0, colon)), bad);
  if (bad) return std::string(peer_label);
  return peer_source(address);
}

}  // namespace vesk
