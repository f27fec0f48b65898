/*
 * Turns audit records into CEF text lines and streams a whole trail of them to a sink, checking
 * the hash chain on the way. Both export_cef overloads only differ in how they open the reader;
 * export_lines then reads a line, parses it, checks seq, prev_hash and hash, and only after that
 * formats and writes it. Formatting goes through AuditRecord::to_cef, which visits the event with
 * a CefExtension that fills the extension text and returns the header fields. Text values taken
 * from the event pass through cef_escape on their way into the extension.
 */
#include "audit/src/cef_export.h"

#include <cerrno>

#include "audit/src/audit_event.h"
#include "audit/src/json_writer.h"
#include "audit/src/line_reader.h"
#include "audit/src/record_hash.h"
#include "audit/src/record_reader.h"
#include "base/utf8.h"

namespace vesk {
namespace {

// The views point at string literals returned by the visitor, so they outlive the CefExtension
// that produced them. Nothing escapes them: a new signature or name must not contain "|" or a
// backslash, which would shift the header's columns.
struct CefHeader {
  std::string_view signature;
  std::string_view name;
  int severity;
};

// Builds the extension after "rt=… seq=… " and picks the header fields.
class CefExtension {
 public:
  explicit CefExtension(std::string& out) : out_(out) {}

  CefHeader operator()(const AuditEvent::SessionStarted& e) {
    text("src", e.viewer_ip).text("suser", e.viewer_name).session(e.session_id);
    return {"session_start", "Oturum başladı", 3};
  }
  CefHeader operator()(const AuditEvent::AuthSucceeded& e) {
    text("src", e.viewer_ip).raw("outcome", "success");
    return {"auth_ok", "Kimlik doğrulama başarılı", 3};
  }
  CefHeader operator()(const AuditEvent::AuthFailed& e) {
    text("src", e.viewer_ip).raw("outcome", "failure").text("msg", e.reason);
    return {"auth_fail", "Kimlik doğrulama BAŞARISIZ", 8};
  }
  CefHeader operator()(const AuditEvent::SessionEnded& e) {
    session(e.session_id)
        .raw("cn1Label", "durationSec")
        .number("cn1", e.duration_secs)
        .text("msg", e.reason);
    return {"session_end", "Oturum bitti", 3};
  }
  CefHeader operator()(const AuditEvent::FileTransferred& e) {
    // Direction is told from the host's side: a file going to the host is "in" with severity 4,
    // one leaving it is "out" with the higher severity 6.
    const bool to_host = e.direction == Direction::ToHost;
    session(e.session_id)
        .text("fname", e.filename)
        .number("fsize", e.size_bytes)
        .raw("deviceDirection", to_host ? "in" : "out");
    return {"file_transfer", "Dosya aktarımı", to_host ? 4 : 6};
  }
  CefHeader operator()(const AuditEvent::ControlGranted& e) {
    session(e.session_id);
    return {"control_grant", "Kontrol verildi", 5};
  }
  CefHeader operator()(const AuditEvent::ControlRevoked& e) {
    session(e.session_id);
    return {"control_revoke", "Kontrol alındı", 3};
  }
  CefHeader operator()(const AuditEvent::MonitorSelected& e) {
    session(e.session_id).raw("cn2Label", "monitorId").number("cn2", e.monitor_id);
    return {"monitor_select", "Monitör seçildi", 2};
  }

 private:
  // Appends the value unescaped, so it is only for literals, digits and text that cef_escape has
  // already treated. The space goes before each field but the first, which leaves no trailing
  // space on the line.
  CefExtension& raw(std::string_view key, std::string_view value) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    out_.append(key);
    out_.push_back('=');
    out_.append(value);
    return *this;
  }
  CefExtension& text(std::string_view key, std::string_view value) {
    return raw(key, cef_escape(value));
  }
  CefExtension& number(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
  }
  // Writes two fields: cs1 is a generic custom string in CEF, and its label tells the reader what
  // it holds. The same pairing is used for cn1 and cn2.
  CefExtension& session(std::string_view id) {
    return raw("cs1Label", "sessionId").text("cs1", id);
  }

  std::string& out_;
  bool first_ = true;
};

AuditError io_error(IoError e) { return AuditError::Io{std::move(e)}; }

}  // namespace

std::string cef_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid) {
      // Each byte of the ill-formed stretch is escaped on its own, so the original bytes can still
      // be read from the export.
      for (std::size_t i = 0; i < step.length; ++i) {
        append_byte_escape(out, static_cast<unsigned char>(text[pos + i]));
      }
    } else if (step.code_point == U'\\') {
      out.append("\\\\");
    } else if (step.code_point == U'=') {
      out.append("\\=");
    } else if (step.code_point == U'\n') {
      out.push_back(' ');
    } else if (step.code_point == U'\r') {
      out.append("\\r");
    } else if (is_hidden_control(step.code_point)) {
      // A reader that splits records on any line break, or shows the value
      // on a terminal, must not be steered by a peer's text.
      append_code_point_escape(out, step.code_point);
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string AuditRecord::to_cef() const {
  std::string extension;
  // The visit has to run before the line is put together: it fills `extension` as a side effect
  // while returning the header that comes first in the line.
  const CefHeader header = std::visit(CefExtension(extension), event.value());
  std::string line = "CEF:0|Vesk|VeskZividav|1.0|";
  line.append(header.signature);
  line.push_back('|');
  line.append(header.name);
  line.push_back('|');
  line.append(std::to_string(header.severity));
  line.append("|rt=");
  line.append(std::to_string(ts_millis));
  line.append(" seq=");
  line.append(std::to_string(seq));
  // The extension starts without a space of its own, so the separator after seq is written here.
  // Each event kind adds at least one field.
  line.push_back(' ');
  line.append(extension);
  return line;
}

namespace {

AuditResult<std::uint64_t> export_lines(Expected<LineReader, IoError> reader, std::ostream& sink) {
  if (!reader) return io_error(std::move(reader).error());

  const auto sink_error = [] {
    // Streams keep no error of their own; errno still holds the failed call's.
    const int code = errno != 0 ? errno : EIO;
    return io_error(IoError::from_errno(code));
  };

  // The chain is checked as on opening, record by record, so an edited,
  // reordered or cut-in record ends the export where it stands.
  std::uint64_t count = 0;
  AuditHash previous{};
  std::string line;
  std::string event_json;
  for (;;) {
    auto more = reader->next(line);
    if (!more) return io_error(std::move(more).error());
    if (!*more) break;
    if (is_blank(line)) continue;

    auto record = parse_audit_record(line);
    if (!record) return AuditError::Json{std::move(record).error()};
    // `count` doubles as the expected seq, so the first record must carry 0. With records 0, 1, 3
    // the third is met while count is 2 and ends the export as ChainBroken{3}: the error names the
    // seq found, not the one expected.
    if (record->seq != count || record->prev_hash != hash_hex(previous)) {
      return AuditError::ChainBroken{record->seq};
    }
    event_json.clear();
    // The hash covers the event written out afresh in canonical form, not the bytes of the line as
    // read. The buffer is reused between records and the writer appends, hence the clear before
    // it.
    write_event_json(record->event, event_json);
    const AuditHash computed = record_hash(previous, record->seq, record->ts_millis, event_json);
    if (hash_hex(computed) != record->hash) return AuditError::HashMismatch{record->seq};
    previous = computed;

    std::string cef = record->to_cef();
    cef.push_back('\n');
    // Cleared so that a code left by some earlier call cannot be taken for the sink's error.
    errno = 0;
    if (!sink.write(cef.data(), static_cast<std::streamsize>(cef.size()))) return sink_error();
    ++count;
  }
  errno = 0;
  // A buffering sink may accept writes and fail only when the bytes go out, so the count is
  // returned only after a successful flush.
  if (!sink.flush()) return sink_error();
  return count;
}

}  // namespace

AuditResult<std::uint64_t> export_cef(const std::filesystem::path& path, std::ostream& sink) {
  return export_lines(LineReader::open(path), sink);
}

AuditResult<std::uint64_t> export_cef(int trail, std::ostream& sink) {
  return export_lines(LineReader::from_start(trail), sink);
}

}  // namespace vesk
