#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vesk {

// Lets at most one log line per key (a peer's source) through per interval
// and counts the events the others would have been, so a flood from one
// source cannot flood the log. Thread-safe; keeps at most `max_keys` keys, a
// forgotten one may log again early (which bounds memory, not the log).
class LinePacer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LinePacer(Clock now = &std::chrono::steady_clock::now,
                     std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                     std::size_t max_keys = 1024);

  // One event of `key`: when its line is due, how many events the line
  // stands for (this one and those left out since the key's last line);
  // otherwise none, and the event is counted for the next line.
  std::optional<std::uint64_t> pass(const std::string& key);

 private:
  struct Key {
    std::chrono::steady_clock::time_point last_line;
    std::uint64_t left_out = 0;
  };
  void make_room(std::chrono::steady_clock::time_point now);

  const Clock now_;
  const std::chrono::steady_clock::duration interval_;
  const std::size_t max_keys_;
  std::mutex mutex_;
  std::map<std::string, Key> keys_;
};

}  // namespace vesk
