#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "net/src/lib/refusal_log.h"

namespace vesk {

// How many logins may wait for their Hello and password at once.
struct LoginAdmissionPolicy {
  // Pending logins of one source.
  std::size_t per_source = 3;
  // From this many pending logins on, a newcomer is refused at random, the
  // more likely the nearer `limit`; at `limit` every one is.
  std::size_t random_start = 16;
  std::size_t limit = 64;
};

// Places for logins that run side by side before anyone has logged in, so no
// source and no flood can take every place. Thread-safe; shared by the
// sessions of one host; lives in a shared_ptr (its places point back to it).
class LoginAdmission : public std::enable_shared_from_this<LoginAdmission> {
 public:
  // A uniform draw in [0, 1); the default is seeded from the system.
  using Draw = std::function<double()>;

  // One pending login's place, given back when it goes; empty when refused.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    explicit operator bool() const { return static_cast<bool>(owner_); }
    // Why there is no place (only when empty).
    Refusal refusal() const { return refusal_; }
    void release();

   private:
    friend class LoginAdmission;
    Place(std::shared_ptr<LoginAdmission> owner, std::string source)
        : owner_(std::move(owner)), source_(std::move(source)) {}
    explicit Place(Refusal why) : refusal_(why) {}
    std::shared_ptr<LoginAdmission> owner_;
    std::string source_;
    Refusal refusal_ = Refusal::Logins;
  };

  explicit LoginAdmission(LoginAdmissionPolicy policy = {}, Draw draw = {});

  Place admit(const std::string& source);
  std::size_t pending() const;

 private:
  void give_back(const std::string& source);

  const LoginAdmissionPolicy policy_;
  mutable std::mutex mutex_;
  Draw draw_;
  std::map<std::string, std::size_t> by_source_;
  std::size_t pending_ = 0;
};

// A host's one session: the first viewer with the right password takes it,
// and it is free again when that session ends. Thread-safe.
class SessionSlot {
 public:
  // Holds the slot until it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    explicit operator bool() const { return slot_ != nullptr; }
    void release();

   private:
    friend class SessionSlot;
    explicit Hold(std::shared_ptr<SessionSlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<SessionSlot> slot_;
  };

  // Empty when a session holds it.
  static Hold try_take(const std::shared_ptr<SessionSlot>& slot);
  bool busy() const;

 private:
  mutable std::mutex mutex_;
  bool taken_ = false;
};

}  // namespace vesk
