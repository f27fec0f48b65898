#include "audit/src/shared_audit_log.h"

#include <system_error>

namespace vesk {
namespace {

std::filesystem::path registry_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(path, ec);
  if (ec) key = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) key = path.lexically_normal();
  return key;
}

}  // namespace

AuditResult<AuditRecord> SharedAuditLog::record(AuditEvent event) {
  auto written = [&] {
    const std::lock_guard lock(mutex_);
    return log_.record(std::move(event));
  }();
  if (written) notify_watchers();
  return written;
}

AuditResult<AuditRecord> SharedAuditLog::append(std::uint64_t ts_millis, AuditEvent event) {
  auto written = [&] {
    const std::lock_guard lock(mutex_);
    return log_.append(ts_millis, std::move(event));
  }();
  if (written) notify_watchers();
  return written;
}

SharedAuditLog::Watch SharedAuditLog::watch(std::function<void()> listener) {
  auto token = std::make_shared<const std::function<void()>>(std::move(listener));
  const std::lock_guard lock(watchers_mutex_);
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
  watchers_.push_back(token);
  return token;
}

void SharedAuditLog::notify_watchers() {
  std::vector<Watch> live;
  {
    const std::lock_guard lock(watchers_mutex_);
    for (const auto& w : watchers_) {
      if (auto l = w.lock()) live.push_back(std::move(l));
    }
  }
  for (const auto& l : live) (*l)();
}

std::filesystem::path SharedAuditLog::path() const {
  const std::lock_guard lock(mutex_);
  return log_.path();
}

std::uint64_t SharedAuditLog::next_seq() const {
  const std::lock_guard lock(mutex_);
  return log_.next_seq();
}

AuditResult<std::shared_ptr<SharedAuditLog>> AuditLogRegistry::open(
    const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  std::erase_if(logs_, [](const auto& entry) { return entry.second.expired(); });

  const auto key = registry_key(path);
  if (auto it = logs_.find(key); it != logs_.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto log = AuditLog::open(path);
  if (!log) return std::move(log).error();
  auto shared = std::make_shared<SharedAuditLog>(std::move(log).value());
  logs_[key] = shared;
  return shared;
}

AuditResult<std::shared_ptr<SharedAuditLog>> AuditLogRegistry::create_fresh(
    const std::filesystem::path& dir) {
  auto log = AuditLog::create_fresh(dir);
  if (!log) return std::move(log).error();
  auto shared = std::make_shared<SharedAuditLog>(std::move(log).value());
  const std::lock_guard lock(mutex_);
  logs_[registry_key(shared->path())] = shared;
  return shared;
}

namespace {

// The one process-wide registry: both hosts must see the same instance.
AuditLogRegistry& process_registry() {
  static AuditLogRegistry registry;
  return registry;
}

}  // namespace

AuditResult<std::shared_ptr<SharedAuditLog>> open_shared_audit_log(
    const std::filesystem::path& path) {
  return process_registry().open(path);
}

AuditResult<std::shared_ptr<SharedAuditLog>> create_fresh_shared_audit_log(
    const std::filesystem::path& dir) {
  return process_registry().create_fresh(dir);
}

}  // namespace vesk
