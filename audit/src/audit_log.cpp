#include "audit/src/audit_log.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "audit/src/json_writer.h"
#include "audit/src/line_reader.h"
#include "audit/src/record_reader.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace vesk {
namespace {

AuditError io_error(IoError e) { return AuditError::Io{std::move(e)}; }

// Writes all of `data` at the end of the file.
Expected<bool, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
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

// Opens the trail itself, never a link at its name.
UniqueFd open_trail(const std::filesystem::path& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// The trail holds IP addresses and names: an existing one made with wider
// access is narrowed to its owner. One that cannot be (another owner's) is
// still used, with a warning.
void narrow_to_owner(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) == 0) return;
  if (::fchmod(fd, info.st_mode & 0700) != 0) {
    log::net().warn("denetim izinin erişimi daraltılamadı: {}: {}", path.string(),
                    IoError::from_errno(errno).text);
  }
}

// Holds the trail's lock for every process that writes it, until released.
Expected<bool, IoError> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return IoError::from_errno(errno);
  }
  return true;
}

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
  auto summary = replay_audit_log(path);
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

AuditResult<ReplaySummary> replay_audit_log(const std::filesystem::path& path) {
  auto reader = LineReader::open(path);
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

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

AuditResult<AuditLog> AuditLog::open(std::filesystem::path path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return AuditLog(std::move(path), AuditHash{}, 0, 0);
  if (S_ISLNK(info.st_mode)) return io_error(symlink_refused_error(path));
  // Under the writers' lock, so a line another process is still writing is
  // not taken for a torn one. A trail this process may only read is
  // verified as it stands.
  UniqueFd fd = open_trail(path, O_RDWR);
  if (!fd && errno == ELOOP) return io_error(symlink_refused_error(path));
  if (fd) {
    if (auto locked = lock_exclusive(fd.get()); !locked) return io_error(std::move(locked).error());
  }
  auto summary = fd ? replay_without_torn_tail(fd.get(), path) : replay_audit_log(path);
  if (!summary) return std::move(summary).error();
  off_t size = info.st_size;
  if (fd) {
    narrow_to_owner(fd.get(), path);
    auto now = file_size(fd.get());
    if (!now) return io_error(std::move(now).error());
    size = *now;
  }
  return AuditLog(std::move(path), summary->last_hash, summary->count, size);
}

AuditResult<AuditRecord> AuditLog::record(AuditEvent event) {
  return append(unix_millis(std::chrono::system_clock::now()), std::move(event));
}

AuditResult<AuditRecord> AuditLog::append(std::uint64_t ts_millis, AuditEvent event) {
  // The trail holds IP addresses and names, so it is readable by its owner only.
  UniqueFd fd = open_trail(path_, O_RDWR | O_APPEND | O_CREAT);
  if (!fd && errno == ELOOP) return io_error(symlink_refused_error(path_));
  if (!fd) return io_error(IoError::from_errno(errno));
  // Another process may write the same trail: each append happens under the
  // file's lock, from the file's own last record.
  if (auto locked = lock_exclusive(fd.get()); !locked) return io_error(std::move(locked).error());
  auto size = file_size(fd.get());
  if (!size) return io_error(std::move(size).error());
  if (static_cast<std::uint64_t>(*size) != known_size_) {
    auto summary = replay_without_torn_tail(fd.get(), path_);
    if (!summary) return std::move(summary).error();
    last_hash_ = summary->last_hash;
    next_seq_ = summary->count;
    size = file_size(fd.get());
    if (!size) return io_error(std::move(size).error());
    known_size_ = static_cast<std::uint64_t>(*size);
  }

  std::string event_json;
  event_json.reserve(kJsonBufferReserve);
  write_event_json(event, event_json);
  const AuditHash new_hash = record_hash(last_hash_, next_seq_, ts_millis, event_json);
  AuditRecord record{next_seq_, ts_millis, std::move(event), hash_hex(last_hash_),
                     hash_hex(new_hash)};

  std::string line;
  line.reserve(kJsonBufferReserve);
  write_record_json(record, line);
  // Replay refuses longer lines, so such a record would end the trail.
  if (line.size() > kMaxAuditLineLen) return io_error(line_too_long_error(kMaxAuditLineLen));
  line.push_back('\n');

  // A last line without its line feed (edited by hand) would swallow this
  // record; end it first.
  auto needs_newline = lacks_final_newline(fd.get(), *size);
  if (!needs_newline) return io_error(std::move(needs_newline).error());
  if (*needs_newline) line.insert(line.begin(), '\n');

  if (auto written = write_all(fd.get(), line); !written) {
    // Take back a partial line, so the next append starts on a clean line
    // and the trail still verifies.
    [[maybe_unused]] const int truncated = ::ftruncate(fd.get(), *size);
    return io_error(std::move(written).error());
  }
  fd.reset();

  last_hash_ = new_hash;
  ++next_seq_;
  known_size_ = static_cast<std::uint64_t>(*size) + line.size();
  return record;
}

}  // namespace vesk
