#include "audit/src/audit_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <thread>

#include "audit/src/json_writer.h"
#include "audit/src/line_reader.h"
#include "audit/src/record_reader.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace vesk {
namespace {

AuditError io_error(IoError e) { return AuditError::Io{std::move(e)}; }

// Writes all of `data` at the end of the file.
Expected<bool, IoError> write_all(const TrailSystem& system, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = system.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the non-empty file `fd` of `size` bytes ends without a line feed.
Expected<bool, IoError> lacks_final_newline(int fd, off_t size) {
  if (size == 0) return false;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &last, 1, size - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::from_errno(errno);
    return n == 1 && last != '\n';
  }
}

// A link at the trail's name could make the host write wherever it points.
IoError symlink_refused_error(const std::filesystem::path& path) {
  return IoError{std::make_error_code(std::errc::too_many_symbolic_link_levels),
                 "sembolik bağlantı izlenmez: " + path.string()};
}

// Why a file cannot hold the trail, or nothing when it can: the trail must be
// this user's own, written by nobody else and under no other name, or
// whoever planted it could read and rewrite the chain.
std::optional<std::string> unfit_reason(const struct stat& info) {
  if (auto why = not_own_file_reason(info, {.single_name = true})) return std::string(*why);
  return std::nullopt;
}

IoError unfit_error(const std::filesystem::path& path, const struct stat& info, const std::string& reason) {
  if (S_ISLNK(info.st_mode)) return symlink_refused_error(path);
  if (S_ISDIR(info.st_mode)) return IoError::from_errno(EISDIR);
  return IoError{std::make_error_code(std::errc::operation_not_permitted),
                 "denetim izi olarak kullanılmaz (" + reason + "): " + path.string()};
}

// Opens the trail itself, never a link at its name, and never waits: a FIFO
// or device opens at once and is then refused like any unfit file.
Expected<UniqueFd, IoError> open_trail(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd && errno == ELOOP) return symlink_refused_error(path);
  if (!fd) return IoError::from_errno(errno);
  // A file this call made is this user's alone, whatever the folder's
  // default ACL would grant (O_CREAT always comes with O_EXCL here).
  if ((flags & O_CREAT) != 0 && ::fchmod(fd.get(), 0600) != 0) return IoError::from_errno(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return IoError::from_errno(errno);
  if (auto reason = unfit_reason(info)) return unfit_error(path, info, *reason);
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The trail holds IP addresses and names: one made with wider read access is
// narrowed to its owner.
void narrow_to_owner(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_mode & 077) == 0) return;
  if (::fchmod(fd, info.st_mode & 0700) != 0) {
    log::net().warn("denetim izinin erişimi daraltılamadı: {}: {}", path.string(),
                    IoError::from_errno(errno).text);
  }
}

std::uint32_t random_name_part() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  return std::random_device{}();
}

std::string random_trail_name() {
  return fmt::format("vesk-audit-{}-{:08x}.jsonl", unix_millis(std::chrono::system_clock::now()),
                     random_name_part());
}

// A new trail file in `dir`, created exclusively under a name nobody could
// have guessed beforehand; a name that is taken is passed over.
Expected<std::pair<std::filesystem::path, UniqueFd>, IoError> create_trail_file(
    const std::filesystem::path& dir, const AuditLog::TrailNames& names) {
  IoError last = IoError::from_errno(EEXIST);
  for (int attempt = 0; attempt < AuditLog::kFreshTrailAttempts; ++attempt) {
    const std::filesystem::path path = dir / (names ? names() : random_trail_name());
    auto fd = open_trail(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    if (fd) return std::pair{path, std::move(fd).value()};
    // A link is as good as taken (O_NOFOLLOW fails before O_EXCL sees it).
    const bool taken = fd.error().code == std::errc::file_exists ||
                       fd.error().code == std::errc::too_many_symbolic_link_levels;
    if (!taken) return std::move(fd).error();
    log::net().warn("yeni denetim izi adı dolu, başka ad deneniyor: {}", path.string());
    last = std::move(fd).error();
  }
  return last;
}

// The error of a lock another process holds: EBUSY, which neither a lock
// refused nor a write gives, so it is told apart from a trail that cannot
// be written.
IoError busy_error(const std::filesystem::path& path) {
  return IoError{std::make_error_code(std::errc::device_or_resource_busy),
                 "denetim izi başka bir işlemin kilidinde: " + path.string()};
}

// Takes the trail's lock for every process that writes it, until released,
// waiting at most kLockTries short pauses for another holder to let go.
Expected<bool, IoError> lock_trail(const TrailSystem& system, int fd, const std::filesystem::path& path) {
  for (int attempt = 0;;) {
    if (system.flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return IoError::from_errno(errno);
    if (++attempt >= AuditLog::kLockTries) return busy_error(path);
    std::this_thread::sleep_for(AuditLog::kLockRetryPause);
  }
}

// Releases the lock on every way out, the handle staying open; none for -1.
struct LockGuard {
  int fd;
  ~LockGuard() {
    if (fd >= 0) ::flock(fd, LOCK_UN);
  }
};

Expected<off_t, IoError> file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return IoError::from_errno(errno);
  return info.st_size;
}

// A last line without its line feed that is no record is what a writer
// killed mid-line leaves.
struct TornTail {
  off_t start = 0;
  std::string bytes;
};

// The torn last line of the file, if it has one (a whole record, white space
// or a tail too long to be a record is not one).
Expected<std::optional<TornTail>, IoError> find_torn_tail(int fd) {
  auto size = file_size(fd);
  if (!size) return std::move(size).error();
  auto unterminated = lacks_final_newline(fd, *size);
  if (!unterminated) return std::move(unterminated).error();
  if (!*unterminated) return std::optional<TornTail>();

  // Read back to the previous line feed, a chunk at a time.
  constexpr off_t kChunk = 8192;
  TornTail tail{*size, {}};
  for (;;) {
    const std::size_t feed = tail.bytes.rfind('\n');
    if (feed != std::string::npos) {
      tail.start += static_cast<off_t>(feed) + 1;
      tail.bytes.erase(0, feed + 1);
      break;
    }
    if (tail.start == 0) break;
    if (tail.bytes.size() > kMaxAuditLineLen) return std::optional<TornTail>();
    const off_t from = std::max<off_t>(0, tail.start - kChunk);
    std::string chunk(static_cast<std::size_t>(tail.start - from), '\0');
    ssize_t n;
    do {
      n = ::pread(fd, chunk.data(), chunk.size(), from);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return IoError::from_errno(errno);
    if (static_cast<std::size_t>(n) != chunk.size()) return std::optional<TornTail>();
    tail.bytes.insert(0, chunk);
    tail.start = from;
  }
  if (is_valid_utf8(tail.bytes) && (is_blank(tail.bytes) || parse_audit_record(tail.bytes))) {
    return std::optional<TornTail>();
  }
  return std::optional<TornTail>(std::move(tail));
}

// Replays the trail open as `fd` (whose lock the caller holds) without its
// torn last line, which is cut off for good only when the rest verifies; a
// trail that fails keeps every byte.
AuditResult<ReplaySummary> replay_without_torn_tail(int fd, const std::filesystem::path& path) {
  auto torn = find_torn_tail(fd);
  if (!torn) return io_error(std::move(torn).error());
  if (*torn && ::ftruncate(fd, (*torn)->start) != 0) return io_error(IoError::from_errno(errno));
  auto summary = replay_trail(fd);
  if (!*torn) return summary;
  if (!summary) {
    [[maybe_unused]] const ssize_t restored =
        ::pwrite(fd, (*torn)->bytes.data(), (*torn)->bytes.size(), (*torn)->start);
    return summary;
  }
  log::net().warn("denetim izinin yarım kalmış son satırı kesildi ({} bayt): {}", (*torn)->bytes.size(),
                  path.string());
  return summary;
}

}  // namespace

namespace {

AuditResult<ReplaySummary> replay_lines(Expected<LineReader, IoError> reader) {
  if (!reader) return io_error(std::move(reader).error());

  ReplaySummary summary;
  std::string line;
  std::string event_json;
  for (;;) {
    auto more = reader->next(line);
    if (!more) return io_error(std::move(more).error());
    if (!*more) break;
    if (is_blank(line)) continue;

    auto parsed = parse_audit_record(line);
    if (!parsed) return AuditError::Json{std::move(parsed).error()};
    const AuditRecord& record = *parsed;

    if (record.seq != summary.count) return AuditError::ChainBroken{record.seq};
    if (record.prev_hash != hash_hex(summary.last_hash)) return AuditError::ChainBroken{record.seq};

    event_json.clear();
    event_json.reserve(kJsonBufferReserve);
    write_event_json(record.event, event_json);
    const AuditHash computed =
        record_hash(summary.last_hash, record.seq, record.ts_millis, event_json);
    if (hash_hex(computed) != record.hash) return AuditError::HashMismatch{record.seq};

    summary.last_hash = computed;
    ++summary.count;
  }
  return summary;
}

}  // namespace

AuditResult<ReplaySummary> replay_audit_log(const std::filesystem::path& path) {
  return replay_lines(LineReader::open(path));
}

AuditResult<ReplaySummary> replay_trail(int fd) { return replay_lines(LineReader::from_start(fd)); }

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

TrailSystem TrailSystem::real() {
  return {[](int fd, int operation) { return ::flock(fd, operation); },
          [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }};
}

std::string fresh_trail_name() { return random_trail_name(); }

bool trail_busy(const AuditError& error) {
  const auto* io = error.get_if<AuditError::Io>();
  return io && io->error.code == std::errc::device_or_resource_busy;
}

AuditResult<AuditLog> AuditLog::open(std::filesystem::path path, TrailSystem system) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return AuditLog(std::move(path), AuditHash{}, 0, 0, UniqueFd(), std::move(system));
  }
  // Refused before any open, so not even a device's open runs.
  if (auto reason = unfit_reason(info)) return io_error(unfit_error(path, info, *reason));
  // Under the writers' lock, so a line another process is still writing is
  // not taken for a torn one. A trail this process may only read is
  // verified as it stands.
  auto fd = open_trail(path, O_RDWR | O_APPEND);
  const bool writable = fd.ok();
  if (!writable && fd.error().code == std::errc::permission_denied) {
    fd = open_trail(path, O_RDONLY);
  }
  if (!fd) return io_error(std::move(fd).error());
  // A trail its owner may not write is kept as it is; records go on in a
  // fresh trail from the first append.
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return io_error(IoError::from_errno(errno));
  const bool read_only = !writable || (opened.st_mode & S_IWUSR) == 0;
  // The size goes with the records read: taken after the lock is gone, it
  // could hide another writer's record from the next append. Read without
  // the lock (another process holds it, or the file system has none), the
  // size is unknown and the first append reads the records again.
  constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
  std::uint64_t replayed_size = kUnknownSize;
  auto summary = [&]() -> AuditResult<ReplaySummary> {
    if (read_only) return replay_trail(fd->get());
    if (auto locked = lock_trail(system, fd->get(), path); !locked) return replay_trail(fd->get());
    const LockGuard unlock{fd->get()};
    auto replayed = replay_without_torn_tail(fd->get(), path);
    if (!replayed) return replayed;
    auto size = file_size(fd->get());
    if (!size) return io_error(std::move(size).error());
    replayed_size = static_cast<std::uint64_t>(*size);
    return replayed;
  }();
  if (!summary) return std::move(summary).error();
  narrow_to_owner(fd->get(), path);
  AuditLog log(std::move(path), summary->last_hash, summary->count, replayed_size, std::move(fd).value(),
               std::move(system));
  log.read_only_ = read_only;
  return log;
}

AuditResult<AuditLog> AuditLog::create_fresh(const std::filesystem::path& dir, const TrailNames& names,
                                             TrailSystem system) {
  auto created = create_trail_file(dir, names);
  if (!created) return io_error(std::move(created).error());
  auto& [path, fd] = *created;
  return AuditLog(std::move(path), AuditHash{}, 0, 0, std::move(fd), std::move(system));
}

AuditResult<AuditRecord> AuditLog::record(AuditEvent event) {
  return append(unix_millis(std::chrono::system_clock::now()), std::move(event));
}

AuditResult<bool> AuditLog::hold_trail() {
  if (!file_) {
    // The first record creates the file; one that is there by now is taken
    // only when another process of this user made it as a trail.
    auto created = open_trail(path_, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    if (created) {
      file_ = std::move(created).value();
      return true;
    }
    if (created.error().code != std::errc::file_exists &&
        created.error().code != std::errc::too_many_symbolic_link_levels) {
      return io_error(std::move(created).error());
    }
    auto existing = open_trail(path_, O_RDWR | O_APPEND);
    if (existing) {
      file_ = std::move(existing).value();
      return true;
    }
    return move_to_fresh_trail(existing.error().text);
  }
  struct stat held {};
  if (::fstat(file_.get(), &held) != 0) return io_error(IoError::from_errno(errno));
  struct stat named {};
  if (::lstat(path_.c_str(), &named) != 0) {
    if (errno != ENOENT) return io_error(IoError::from_errno(errno));
    return move_to_fresh_trail("denetim izi silinmiş: " + path_.string());
  }
  if (!same_file(held, named)) {
    const auto reason = unfit_reason(named);
    return move_to_fresh_trail("denetim izinin yerine " + (reason ? *reason : std::string("başka bir dosya")) +
                               " konmuş: " + path_.string());
  }
  return true;
}

AuditResult<bool> AuditLog::move_to_fresh_trail(const std::string& why) {
  auto created = create_trail_file(path_.parent_path(), {});
  if (!created) return io_error(std::move(created).error());
  auto& [fresh_path, fresh] = *created;
  auto moved = fill_fresh_trail(fresh_path, fresh.get());
  if (!moved) {
    // Nothing half made is left behind: the next append tries again.
    ::unlink(fresh_path.c_str());
    return std::move(moved).error();
  }
  const ReplaySummary& summary = moved->first;
  log::net().warn("{}; kayıtlar yeni denetim izinde sürüyor: {} ({} kayıt taşındı)", why, fresh_path.string(),
                  summary.count);
  path_ = std::move(fresh_path);
  file_ = std::move(fresh);
  read_only_ = false;
  last_hash_ = summary.last_hash;
  next_seq_ = summary.count;
  known_size_ = moved->second;
  return true;
}

AuditResult<std::pair<ReplaySummary, std::uint64_t>> AuditLog::fill_fresh_trail(
    const std::filesystem::path& fresh_path, int fresh) {
  // The fresh trail must take the lock as every trail must, or it could not
  // be written either.
  if (auto locked = lock_trail(system_, fresh, fresh_path); !locked) return io_error(std::move(locked).error());
  const LockGuard unlock_fresh{fresh};

  // Every record written so far goes along, so the fresh trail verifies on
  // its own from seq 0 and nothing is lost with the old name.
  if (file_) {
    // Another writer of the old trail is waited for as for an append; a
    // file system that refuses the lock is copied without it.
    auto locked = lock_trail(system_, file_.get(), path_);
    if (!locked && trail_busy(AuditError::Io{locked.error()})) return io_error(std::move(locked).error());
    const LockGuard unlock{locked ? file_.get() : -1};
    auto size = file_size(file_.get());
    if (!size) return io_error(std::move(size).error());
    std::string chunk(64 * 1024, '\0');
    for (off_t at = 0; at < *size;) {
      const ssize_t n = ::pread(file_.get(), chunk.data(),
                                std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(*size - at)), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_error(IoError::from_errno(errno));
      if (n == 0) break;
      if (auto written = write_all(system_, fresh, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
          !written) {
        return io_error(std::move(written).error());
      }
      at += n;
    }
  }
  auto summary = replay_without_torn_tail(fresh, fresh_path);
  if (!summary) {
    // The old file was damaged in place: the fresh trail starts empty and
    // the old one keeps what it holds.
    log::net().error("taşınan denetim izi doğrulanamadı ({}); yeni iz boş başlıyor: {}",
                     format_audit_error(summary.error()), fresh_path.string());
    if (::ftruncate(fresh, 0) != 0) return io_error(IoError::from_errno(errno));
    summary = ReplaySummary{};
  }
  auto size = file_size(fresh);
  if (!size) return io_error(std::move(size).error());
  return std::pair{*summary, static_cast<std::uint64_t>(*size)};
}

AuditResult<AuditRecord> AuditLog::append(std::uint64_t ts_millis, AuditEvent event) {
  {
    // A record too long for any trail is refused before it moves anything.
    std::string event_json;
    write_event_json(event, event_json);
    if (event_json.size() > kMaxAuditLineLen) return io_error(line_too_long_error(kMaxAuditLineLen));
  }
  if (read_only_) {
    if (auto moved = move_to_fresh_trail("denetim izine yazılamıyor (salt okunur): " + path_.string()); !moved) {
      return std::move(moved).error();
    }
  }
  auto written = append_here(ts_millis, event);
  if (written || trail_busy(written.error())) return written;
  // A trail that cannot be written (a full disk, a lock the file system
  // refuses, records it cannot verify) is left for a fresh one, once.
  const std::string why =
      "denetim izine yazılamadı (" + format_audit_error(written.error()) + "): " + path_.string();
  // The trail as it is, to go back to when the fresh one takes no record
  // either: moving would not have helped.
  const std::filesystem::path old_path = path_;
  UniqueFd old_file(file_ ? ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0) : -1);
  const AuditHash old_hash = last_hash_;
  const std::uint64_t old_seq = next_seq_;
  const std::uint64_t old_size = known_size_;
  const bool old_read_only = read_only_;
  if (file_ && !old_file) return written;
  if (auto moved = move_to_fresh_trail(why); !moved) {
    log::net().error("{}; yeni denetim izi de açılamadı: {}", why, format_audit_error(moved.error()));
    return written;
  }
  auto retried = append_here(ts_millis, event);
  if (retried || trail_busy(retried.error())) return retried;
  log::net().error("yeni denetim izine de yazılamadı ({}); kayıtlar eski izde: {}", format_audit_error(retried.error()),
                   old_path.string());
  ::unlink(path_.c_str());
  path_ = old_path;
  file_ = std::move(old_file);
  last_hash_ = old_hash;
  next_seq_ = old_seq;
  known_size_ = old_size;
  read_only_ = old_read_only;
  return retried;
}

AuditResult<AuditRecord> AuditLog::append_here(std::uint64_t ts_millis, const AuditEvent& event) {
  if (auto held = hold_trail(); !held) return std::move(held).error();
  const int fd = file_.get();
  // Another process may write the same trail: each append happens under the
  // file's lock, from the file's own last record.
  if (auto locked = lock_trail(system_, fd, path_); !locked) return io_error(std::move(locked).error());
  const LockGuard unlock{fd};
  auto size = file_size(fd);
  if (!size) return io_error(std::move(size).error());
  if (static_cast<std::uint64_t>(*size) != known_size_) {
    auto summary = replay_without_torn_tail(fd, path_);
    if (!summary) return std::move(summary).error();
    last_hash_ = summary->last_hash;
    next_seq_ = summary->count;
    size = file_size(fd);
    if (!size) return io_error(std::move(size).error());
    known_size_ = static_cast<std::uint64_t>(*size);
  }

  std::string event_json;
  event_json.reserve(kJsonBufferReserve);
  write_event_json(event, event_json);
  const AuditHash new_hash = record_hash(last_hash_, next_seq_, ts_millis, event_json);
  AuditRecord record{next_seq_, ts_millis, event, hash_hex(last_hash_), hash_hex(new_hash)};

  std::string line;
  line.reserve(kJsonBufferReserve);
  write_record_json(record, line);
  // Replay refuses longer lines, so such a record would end the trail.
  if (line.size() > kMaxAuditLineLen) return io_error(line_too_long_error(kMaxAuditLineLen));
  line.push_back('\n');

  // A last line without its line feed (edited by hand) would swallow this
  // record; end it first.
  auto needs_newline = lacks_final_newline(fd, *size);
  if (!needs_newline) return io_error(std::move(needs_newline).error());
  if (*needs_newline) line.insert(line.begin(), '\n');

  if (auto written = write_all(system_, fd, line); !written) {
    // Take back a partial line, so the next append starts on a clean line
    // and the trail still verifies.
    [[maybe_unused]] const int truncated = ::ftruncate(fd, *size);
    return io_error(std::move(written).error());
  }

  last_hash_ = new_hash;
  ++next_seq_;
  known_size_ = static_cast<std::uint64_t>(*size) + line.size();
  return record;
}

}  // namespace vesk
