#include "audit/src/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "audit/src/json_writer.h"
#include "audit/src/line_reader.h"
#include "audit/src/record_reader.h"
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
  if (::stat(path.c_str(), &info) != 0) return AuditLog(std::move(path), AuditHash{}, 0);
  auto summary = replay_audit_log(path);
  if (!summary) return std::move(summary).error();
  return AuditLog(std::move(path), summary->last_hash, summary->count);
}

AuditResult<AuditRecord> AuditLog::record(AuditEvent event) {
  return append(unix_millis(std::chrono::system_clock::now()), std::move(event));
}

AuditResult<AuditRecord> AuditLog::append(std::uint64_t ts_millis, AuditEvent event) {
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

  // The trail holds IP addresses and names, so it is readable by its owner only.
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return io_error(IoError::from_errno(errno));

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error(IoError::from_errno(errno));
  // A last line without its line feed (edited by hand) would swallow this
  // record; end it first.
  auto needs_newline = lacks_final_newline(fd.get(), info.st_size);
  if (!needs_newline) return io_error(std::move(needs_newline).error());
  if (*needs_newline) line.insert(line.begin(), '\n');

  if (auto written = write_all(fd.get(), line); !written) {
    // Take back a partial line, so the next append starts on a clean line
    // and the trail still verifies.
    [[maybe_unused]] const int truncated = ::ftruncate(fd.get(), info.st_size);
    return io_error(std::move(written).error());
  }
  fd.reset();

  last_hash_ = new_hash;
  ++next_seq_;
  return record;
}

}  // namespace vesk
