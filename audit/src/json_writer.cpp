/*
 * Writes events and records as compact JSON, appending to a string the caller owns. ObjectWriter
 * handles braces and commas, FieldsWriter picks the members for each event kind, and
 * write_json_string escapes the text. A record nests the event object between its own members, all
 * of them going into the same buffer, so the order of calls is the order of bytes. Since those
 * bytes are hashed, reordering calls or changing an escape makes existing trails fail
 * verification.
 */
#include "audit/src/json_writer.h"

#include <charconv>
#include <cstdint>

#include "base/utf8.h"

namespace vesk {
namespace {

void write_u64(std::uint64_t value, std::string& out) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, and to_chars writes no
  // terminator, so the conversion cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The key is not escaped, so it must be plain text that needs none, as the member names and event
// names used here are.
void write_key(std::string_view key, std::string& out) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// Field writers keep a comma between members and none before the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace is written when the writer goes out of scope, so scope decides where an
  // object ends. Copying is disabled because a copy would write a second brace.
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& text(std::string_view key, std::string_view value) {
    member(key);
    write_json_string(value, out_);
    return *this;
  }
  ObjectWriter& number(std::string_view key, std::uint64_t value) {
    member(key);
    write_u64(value, out_);
    return *this;
  }
  ObjectWriter& direction(std::string_view key, Direction value) {
    member(key);
    out_.push_back('"');
    out_.append(direction_name(value));
    out_.push_back('"');
    return *this;
  }
  // Writes the key and hands out the buffer; the caller must append exactly one complete JSON
  // value before adding another member.
  std::string& raw_member(std::string_view key) {
    member(key);
    return out_;
  }

 private:
  void member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_key(key, out_);
  }

  std::string& out_;
  bool first_ = true;
};

struct FieldsWriter {
  ObjectWriter& w;
  void operator()(const AuditEvent::SessionStarted& e) const {
    w.text("session_id", e.session_id)
        .text("viewer_name", e.viewer_name)
        .text("viewer_ip", e.viewer_ip);
  }
  void operator()(const AuditEvent::AuthSucceeded& e) const { w.text("viewer_ip", e.viewer_ip); }
  void operator()(const AuditEvent::AuthFailed& e) const {
    w.text("viewer_ip", e.viewer_ip).text("reason", e.reason);
  }
  void operator()(const AuditEvent::SessionEnded& e) const {
    w.text("session_id", e.session_id)
        .number("duration_secs", e.duration_secs)
        .text("reason", e.reason);
  }
  void operator()(const AuditEvent::FileTransferred& e) const {
    w.text("session_id", e.session_id)
        .text("filename", e.filename)
        .number("size_bytes", e.size_bytes)
        .direction("direction", e.direction);
  }
  void operator()(const AuditEvent::ControlGranted& e) const { w.text("session_id", e.session_id); }
  void operator()(const AuditEvent::ControlRevoked& e) const { w.text("session_id", e.session_id); }
  void operator()(const AuditEvent::MonitorSelected& e) const {
    w.text("session_id", e.session_id).number("monitor_id", e.monitor_id);
  }
};

}  // namespace

namespace {

// The escape of an ASCII byte, or an empty view when it stands as itself.
std::string_view ascii_escape(unsigned char c, char (&scratch)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      if (c >= 0x20) return {};
      scratch[0] = '\\';
      scratch[1] = 'u';
      scratch[2] = '0';
      scratch[3] = '0';
      scratch[4] = kHex[c >> 4];
      scratch[5] = kHex[c & 0x0F];
      return {scratch, 6};
  }
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  // Bytes that stand as themselves are copied in runs.
  std::size_t run = 0;
  std::size_t pos = 0;
  const auto flush = [&] { out.append(text.substr(run, pos - run)); };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const Utf8Step step = decode_utf8(text, pos);
      if (step.valid) {
        pos += step.length;
        continue;
      }
      // The run is flushed before the replacement and restarted after it, so the ill-formed bytes
      // themselves are left out.
      flush();
      out.append("\xEF\xBF\xBD");
      pos += step.length;
      run = pos;
      continue;
    }
    char scratch[6];
    const std::string_view escape = ascii_escape(c, scratch);
    if (escape.empty()) {
      ++pos;
      continue;
    }
    flush();
    out.append(escape);
    ++pos;
    run = pos;
  }
  flush();
  out.push_back('"');
}

void write_event_json(const AuditEvent& event, std::string& out) {
  ObjectWriter outer(out);
  std::string& buf = outer.raw_member(event.name());
  // `buf` is the same string as `out`. `fields` is declared last and so destroyed first, which
  // closes the inner object before the outer one.
  ObjectWriter fields(buf);
  std::visit(FieldsWriter{fields}, event.value());
}

void write_record_json(const AuditRecord& record, std::string& out) {
  ObjectWriter w(out);
  w.number("seq", record.seq).number("ts_millis", record.ts_millis);
  // The event's objects are closed by the time this call returns, so `w` can go on with its next
  // member. Both hashes are written as the record holds them; nothing is computed here.
  write_event_json(record.event, w.raw_member("event"));
  w.text("prev_hash", record.prev_hash).text("hash", record.hash);
}

}  // namespace vesk
