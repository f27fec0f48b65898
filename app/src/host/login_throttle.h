#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk {

// How fast one source may go on guessing the session password.
struct LoginThrottlePolicy {
  // Failures a source has before its logins start to wait.
  unsigned free_failures = 3;
  // The wait after the first failure beyond those; it doubles with each
  // further failure up to `max_delay`.
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_delay = std::chrono::seconds(60);
  // A source quiet this long since its last failure starts afresh.
  std::chrono::steady_clock::duration forget_after = std::chrono::minutes(15);
  // Sources remembered at once; beyond that the longest quiet one goes.
  std::size_t max_sources = 1024;
};

// Failed logins per source, shared by the sessions of one host. A login from
// a source with too many failures has its password checked only once the
// source's delay since its last failure has passed; a success forgets the
// source. Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LoginThrottle(LoginThrottlePolicy policy = {}, Clock now = &std::chrono::steady_clock::now);

  // How long a login from `source` waits before its password is checked.
  std::chrono::steady_clock::duration wait_before_check(const std::string& source) const;
  void failed(const std::string& source);
  void succeeded(const std::string& source);

 private:
  struct Entry {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point last_failure;
  };
  std::chrono::steady_clock::duration delay_after(unsigned failures) const;
  void make_room(std::chrono::steady_clock::time_point now);

  const LoginThrottlePolicy policy_;
  const Clock now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The throttle's source for a session's peer label: the address of an
// "address:port" label (every port of one machine counts as one source),
// otherwise the label itself (all relay sessions of a host are one source).
std::string login_source(std::string_view peer_label);

}  // namespace vesk
