#include "net/src/lib/refusal_log.h"

#include <spdlog/logger.h>

#include <algorithm>

#include "base/log.h"

namespace vesk {
namespace {

// Sources remembered at once; a forgotten one may log again early, which
// bounds memory, not the log.
constexpr std::size_t MAX_SOURCES = 1024;

}  // namespace

std::string_view refusal_text(Refusal why) {
  switch (why) {
    case Refusal::SourceHandshakes:
      return "kaynağın bekleyen handshake sınırı";
    case Refusal::Handshakes:
      return "bekleyen handshake eşiği";
    case Refusal::SourceLogins:
      return "kaynağın bekleyen giriş sınırı";
    case Refusal::Logins:
      return "bekleyen giriş eşiği";
    case Refusal::LoginTimedOut:
      return "giriş süresi doldu";
    case Refusal::TriesHeldBack:
      return "şifre denemeleri bekletiliyor";
    case Refusal::HandshakeFailed:
      return "handshake başarısız";
  }
  return "?";
}

RefusalLog::RefusalLog(Clock now, std::chrono::steady_clock::duration interval)
    : now_(std::move(now)), interval_(interval) {}

bool RefusalLog::refused(const std::string& source, Refusal why) {
  std::uint64_t refusals = 0;
  {
    std::lock_guard lock(mutex_);
    ++counts_[static_cast<std::size_t>(why)];
    const auto now = now_();
    auto found = sources_.find(source);
    if (found == sources_.end()) {
      make_room(now);
      found = sources_.emplace(source, Source{now, 0}).first;
    } else if (now - found->second.last_line < interval_) {
      ++found->second.unlogged;
      return false;
    }
    refusals = found->second.unlogged + 1;
    found->second = Source{now, 0};
    ++lines_;
  }
  log::net().warn("giriş öncesi bağlantı reddedildi: {} ({}; bu kaynaktan {} ret)", source,
                  refusal_text(why), refusals);
  return true;
}

std::uint64_t RefusalLog::count(Refusal why) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(why)];
}

std::uint64_t RefusalLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void RefusalLog::make_room(std::chrono::steady_clock::time_point now) {
  if (sources_.size() < MAX_SOURCES) return;
  std::erase_if(sources_, [&](const auto& s) {
    return now - s.second.last_line >= interval_ && s.second.unlogged == 0;
  });
  while (sources_.size() >= MAX_SOURCES) {
    sources_.erase(std::min_element(
        sources_.begin(), sources_.end(),
        [](const auto& a, const auto& b) { return a.second.last_line < b.second.last_line; }));
  }
}

}  // namespace vesk
