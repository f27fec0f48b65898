/*
 * Counts the logins still pending, in total and by source, and keeps a flag that lets one session
 * run at a time. admit() counts a login in under the mutex and returns a place with a shared_ptr
 * back to the counters; releasing or destroying that place counts the login out again through
 * give_back(). A session's hold works the same way on the slot's flag.
 */
#include "app/src/host/login_admission.h"

#include <utility>

namespace vesk {

LoginAdmission::Place::Place(Place&& other) noexcept
    : owner_(std::move(other.owner_)), source_(std::move(other.source_)), refusal_(other.refusal_) {
  other.owner_.reset();
}

LoginAdmission::Place& LoginAdmission::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    other.owner_.reset();
    source_ = std::move(other.source_);
    refusal_ = other.refusal_;
  }
  return *this;
}

void LoginAdmission::Place::release() {
  // Emptying owner_ first makes a second release do nothing, so a login is counted out once; the
  // local pointer keeps the counters alive until give_back() returns.
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back(source_);
}

LoginAdmission::LoginAdmission(LoginAdmissionPolicy policy, Draw draw)
    : policy_(policy), draw_(std::move(draw)) {
  if (!draw_) {
    draw_ = [engine = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
}

LoginAdmission::Place LoginAdmission::admit(const std::string& source) {
  std::lock_guard lock(mutex_);
  std::size_t& mine = by_source_[source];
  if (mine >= policy_.per_source) {
    // The lookup above inserts a zero count for a new source; each refusal takes it out again, or
    // the map would grow with every source turned away.
    if (mine == 0) by_source_.erase(source);
    return Place(Refusal::SourceLogins);
  }
  if (pending_ >= policy_.limit) {
    if (mine == 0) by_source_.erase(source);
    return Place(Refusal::Logins);
  }
  if (pending_ >= policy_.random_start) {
    // The limit check above keeps the divisor positive. With the default policy, 16 pending logins
    // give odds of 1/49 and 63 give 48/49.
    const double odds = static_cast<double>(pending_ - policy_.random_start + 1) /
                        static_cast<double>(policy_.limit - policy_.random_start + 1);
    if (draw_() < odds) {
      if (mine == 0) by_source_.erase(source);
      return Place(Refusal::Logins);
    }
  }
  ++mine;
  ++pending_;
  return Place(shared_from_this(), source);
}

std::size_t LoginAdmission::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void LoginAdmission::give_back(const std::string& source) {
  std::lock_guard lock(mutex_);
  --pending_;
  const auto found = by_source_.find(source);
  if (found != by_source_.end() && --found->second == 0) by_source_.erase(found);
}

SessionSlot::Hold& SessionSlot::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void SessionSlot::Hold::release() {
  if (auto slot = std::exchange(slot_, nullptr)) {
    // The lock ends before the local pointer does, so the mutex is unlocked before the slot can be
    // destroyed.
    std::lock_guard lock(slot->mutex_);
    slot->taken_ = false;
  }
}

SessionSlot::Hold SessionSlot::try_take(const std::shared_ptr<SessionSlot>& slot) {
  std::lock_guard lock(slot->mutex_);
  if (slot->taken_) return {};
  slot->taken_ = true;
  return Hold(slot);
}

bool SessionSlot::busy() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace vesk
