/*
 * Decides under one mutex whether a key's line is due, making room before a new key goes in.
 */
#include "base/line_pacer.h"

#include <algorithm>
#include <utility>

namespace vesk {

LinePacer::LinePacer(Clock now, std::chrono::steady_clock::duration interval, std::size_t max_keys)
    : now_(std::move(now)), interval_(interval), max_keys_(std::max<std::size_t>(max_keys, 1)) {}

std::optional<std::uint64_t> LinePacer::pass(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  auto found = keys_.find(key);
  if (found == keys_.end()) {
    make_room(now);
    keys_.emplace(key, Key{now, 0});
    return 1;
  }
  if (now - found->second.last_line < interval_) {
    ++found->second.left_out;
    return std::nullopt;
  }
  // The 1 is this event: three left out since the last line give 4.
  const std::uint64_t events = found->second.left_out + 1;
  found->second = Key{now, 0};
  return events;
}

void LinePacer::make_room(std::chrono::steady_clock::time_point now) {
  if (keys_.size() < max_keys_) return;
  // Expired keys with nothing left out go first, as forgetting them loses no count.
  std::erase_if(keys_, [&](const auto& k) { return now - k.second.last_line >= interval_ && k.second.left_out == 0; });
  // If still full, the key with the oldest line goes, along with its left-out count.
  while (keys_.size() >= max_keys_) {
    keys_.erase(std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
      return a.second.last_line < b.second.last_line;
    }));
  }
}

}  // namespace vesk
