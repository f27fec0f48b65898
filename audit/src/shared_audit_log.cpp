/*
 * Lets several users in one process append to the same audit trail, and holds records back while
 * the trail is locked by someone else. append() queues a record and at once tries to write the
 * whole queue, oldest first; what a busy trail leaves behind is retried by a writer thread. Both
 * paths work under `mutex_`, publish a TrailState snapshot, and call the watchers after letting
 * the lock go. The registry hands out one live instance per file.
 */
#include "audit/src/shared_audit_log.h"

#include <system_error>

#include <fcntl.h>

#include <spdlog/logger.h>

#include "base/log.h"

namespace vesk {
namespace {

// Different spellings of a path, such as a relative and an absolute one, must give the same key,
// or one file would get two logs. weakly_canonical also accepts a path whose last parts do not
// exist yet.
std::filesystem::path registry_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(path, ec);
  if (ec) key = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) key = path.lexically_normal();
  return key;
}

}  // namespace

SharedAuditLog::SharedAuditLog(AuditLog log)
    : log_(std::move(log)) {
  // The first state is set before the writer thread starts, so no lock is needed here.
  publish(std::nullopt);
  writer_ = std::thread([this] { writer_loop(); });
}

SharedAuditLog::~SharedAuditLog() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer cannot miss it between testing its condition and
    // going to sleep. The join then lasts until the final write attempts are over.
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

AuditResult<std::optional<AuditRecord>> SharedAuditLog::record(AuditEvent event) {
  // The time is taken at the call, so a record that has to wait keeps the time of its event.
  return append(unix_millis(std::chrono::system_clock::now()), std::move(event));
}

AuditResult<std::optional<AuditRecord>> SharedAuditLog::append(std::uint64_t ts_millis, AuditEvent event) {
  auto outcome = [&]() -> AuditResult<std::optional<AuditRecord>> {
    const std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxWaiting) {
      // As good as a trail that cannot be written, until the lock is let go.
      AuditError full = AuditError::Io{IoError{std::make_error_code(std::errc::no_buffer_space),
                                               "denetim izinin kilidi bırakılmıyor, bekleyen kayıt çok: " +
                                                   log_.path().string()}};
      publish(full);
      return full;
    }
    const bool was_waiting = !kept_.empty();
    kept_.push_back({ts_millis, std::move(event)});
    auto [last, failure] = write_kept();
    if (!failure || trail_busy(*failure)) publish(failure);
    if (!failure) return last;
    if (trail_busy(*failure)) {
      // Warns only when the queue was empty before, so a long-held lock does not log a line for
      // each record.
      if (!was_waiting) {
        log::net().warn("{}; kayıtlar kilit bırakılınca yazılacak", format_audit_error(*failure));
      }
      wake_.notify_one();
      // An empty optional is a success: the record is queued but not in the trail yet.
      return std::optional<AuditRecord>();
    }
    // Nothing could be written: this record is not kept (its caller learns
    // so), older ones are tried again by the writer.
    kept_.pop_back();
    // Published after the pop, so that the waiting count leaves out the refused record.
    publish(failure);
    log::net().error("denetim izine yazılamıyor: {}", format_audit_error(*failure));
    if (!kept_.empty()) wake_.notify_one();
    return *failure;
  }();
  // Runs after the lambda has released the mutex, so a listener may call back into the log.
  notify_watchers();
  return outcome;
}

// A record leaves the queue only once it is written, so a failure keeps the order. When the queue
// empties, `last` is the newest record, which append() returns as its caller's own.
std::pair<std::optional<AuditRecord>, std::optional<AuditError>> SharedAuditLog::write_kept() {
  std::optional<AuditRecord> last;
  while (!kept_.empty()) {
    auto written = log_.append(kept_.front().ts_millis, kept_.front().event);
    if (!written) return {std::move(last), std::move(written).error()};
    last = std::move(written).value();
    kept_.pop_front();
  }
  return {std::move(last), std::nullopt};
}

void SharedAuditLog::publish(const std::optional<AuditError>& failure) {
  TrailState now{log_.path(), log_.next_seq(), kept_.size(), std::nullopt, state_.get().file};
  if (failure && !trail_busy(*failure)) now.unwritable = format_audit_error(*failure);
  // The export reads the file this log writes, not whatever has its name.
  if (log_.file() >= 0 && (!now.file || now.path != state_.get().path)) {
    // Duplicated again only when there is no descriptor yet or the log's path has changed. If
    // duplication fails, `file` is null and the next publish tries again.
    auto held = std::make_shared<UniqueFd>(::fcntl(log_.file(), F_DUPFD_CLOEXEC, 0));
    now.file = *held ? std::move(held) : nullptr;
  }
  state_.set(std::move(now));
}

void SharedAuditLog::writer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (kept_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !kept_.empty(); });
    } else {
      wake_.wait_for(lock, kRetryPause, [&] { return stopping_; });
    }
    if (stopping_) break;
    // append() may have emptied the queue during the pause.
    if (kept_.empty()) continue;
    const std::size_t before = kept_.size();
    auto [last, failure] = write_kept();
    publish(failure);
    if (kept_.empty()) log::net().info("bekletilen {} kayıt denetim izine yazıldı: {}", before, log_.path().string());
    lock.unlock();
    notify_watchers();
    lock.lock();
  }
  // Going away: what is kept still gets a short while to reach the trail.
  const auto deadline = std::chrono::steady_clock::now() + kLastWriteTime;
  while (!kept_.empty()) {
    (void)write_kept();
    // Tested after the attempt, so at least one is made even when the time is short.
    if (kept_.empty() || std::chrono::steady_clock::now() >= deadline) break;
    lock.unlock();
    std::this_thread::sleep_for(kRetryPause);
    lock.lock();
  }
  if (!kept_.empty()) {
    log::net().error("{} kayıt denetim izine yazılamadı: {}", kept_.size(), log_.path().string());
  }
}

SharedAuditLog::Watch SharedAuditLog::watch(std::function<void()> listener) {
  // The list holds weak references, so dropping the returned token ends the watch.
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
  // The strong references keep each listener alive during its call, even if its token is dropped
  // meanwhile.
  for (const auto& l : live) (*l)();
}

AuditResult<std::shared_ptr<SharedAuditLog>> AuditLogRegistry::open(
    const std::filesystem::path& path) {
  // Held across the opening too, so two callers with the same path cannot both create a log.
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
