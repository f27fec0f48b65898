#include "net/src/lib/refusal_log.h"

#include <spdlog/logger.h>

#include <optional>
#include <utility>

#include "base/log.h"

namespace vesk {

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
    : pacer_(std::move(now), interval) {}

bool RefusalLog::refused(const std::string& source, Refusal why) {
  {
    std::lock_guard lock(mutex_);
    ++counts_[static_cast<std::size_t>(why)];
  }
  const std::optional<std::uint64_t> refusals = pacer_.pass(source);
  if (!refusals) return false;
  {
    std::lock_guard lock(mutex_);
    ++lines_;
  }
  log::net().warn("giriş öncesi bağlantı reddedildi: {} ({}; bu kaynaktan {} ret)", source,
                  refusal_text(why), *refusals);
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

}  // namespace vesk
