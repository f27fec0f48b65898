#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/src/host/login_budget.h"

namespace vesk {

// How fast one source may go on guessing the session password.
struct LoginThrottlePolicy {
  // Failures a source has before its logins start to wait.
  unsigned free_failures = 3;
  // The wait after the first failure beyond those; it doubles with each
  // further failure up to `max_delay`.
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_delay = std::chrono::seconds(60);
  // A source this long without a failure starts afresh.
  std::chrono::steady_clock::duration forget_after = std::chrono::minutes(15);
  // Sources remembered at once; beyond that the one longest without a
  // failure goes.
  std::size_t max_sources = 1024;
  // Failed checks of the whole host, whatever their sources.
  LoginBudgetPolicy budget = {};
};

// Password checks of one host, shared by all its sessions (direct, relay and
// unattended alike). Each check takes a turn of its source and of the host's
// budget and runs only when both are due: logins side by side from one source
// wait one after another, each its own delay, and however many sources there
// are, failures beyond the budget's burst come at its pace. A turn counts as
// failed until it turns out right; a success forgets the source and gives the
// budget's turn back. Only failures are remembered of a source: a turn given
// up leaves its schedule as if never taken. Thread-safe; lives in a shared_ptr
// (turns point back).
class LoginThrottle : public std::enable_shared_from_this<LoginThrottle> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // One check's turn: when it may run, and its outcome, told once. A turn
  // given up untold (the viewer left, the login ran out of time) checked
  // nothing: the budget gets it back, the source's schedule is as it would
  // have been without it, and the source's later turns keep their places.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    TimePoint due() const { return due_; }
    void failed();
    void succeeded();

   private:
    friend class LoginThrottle;
    Turn(std::shared_ptr<LoginThrottle> owner, std::string source, std::uint64_t entry, TimePoint due)
        : owner_(std::move(owner)), source_(std::move(source)), entry_(entry), due_(due) {}
    std::shared_ptr<LoginThrottle> owner_;
    std::string source_;
    std::uint64_t entry_ = 0;  // what the throttle remembered of the source then
    TimePoint due_;
  };

  explicit LoginThrottle(LoginThrottlePolicy policy = {}, Clock now = &std::chrono::steady_clock::now);

  // The next turn of `source`, when it is due at once or by `latest`;
  // otherwise none, and nothing is taken (a login that could not wait for it must not push
  // later ones back).
  std::optional<Turn> take_turn(const std::string& source, TimePoint latest);

  // How long a login from `source` asking now would wait for its turn.
  std::chrono::steady_clock::duration wait_before_check(const std::string& source) const;
  // A failure or success of `source` outside a turn.
  void failed(const std::string& source);
  void succeeded(const std::string& source);

  // True while the budget is spent: password tries are being held back.
  bool holding_back() const;
  // A new password: the budget and every source start afresh (guesses at
  // the old one taught nothing about it), but for `unchanged`, sources that
  // guess at another password, which stays.
  void renew(std::span<const std::string> unchanged = {});

  TimePoint now() const { return now_(); }

 private:
  struct Entry {
    std::uint64_t id = 0;  // tells a turn of a forgotten entry from one of this
    unsigned failures = 0;
    // The last failure, or when the entry was made; what ages out.
    TimePoint last_failure;
    // When each turn taken whose outcome is not known yet was due.
    std::multiset<TimePoint> out;
  };
  std::chrono::steady_clock::duration delay_after(unsigned failures) const;
  // The source's next turn: after its failures, and after the turns out,
  // each counted as failed.
  TimePoint next_turn(const Entry& e) const;
  bool forgotten(const Entry& e, TimePoint now) const;
  TimePoint source_due(const std::string& source, TimePoint now) const;
  Entry& entry(const std::string& source, TimePoint now);
  static void add_failure(Entry& e, TimePoint now);
  enum class Outcome { Failed, Succeeded, Abandoned };
  void turn_ended(const Turn& turn, Outcome outcome);
  void make_room(TimePoint now);

  const LoginThrottlePolicy policy_;
  const Clock now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t next_entry_id_ = 1;
  LoginBudget budget_;
};

// The throttle's source for a session's peer label: the address of an
// "address:port" label (every port of one machine counts as one source),
// otherwise the label itself (all relay sessions of a host are one source).
std::string login_source(std::string_view peer_label);

}  // namespace vesk
