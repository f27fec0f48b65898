/*
 * Turns one trail line into an AuditRecord while judging each token by where it stands.
 * parse_audit_record runs nlohmann's SAX parser over RecordHandler, which keeps a stack of open
 * containers. want() asks the innermost one what may come next, scalar() and container_start()
 * check the token against that, and deliver() puts a finished value into its parent. When a
 * container closes, its contents become a direction, an event or the record. The field tables
 * drive both the checks and the messages. A line with a number beyond the double range is parsed
 * again from an altered copy.
 */
#include "audit/src/record_reader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/utf8.h"

namespace vesk {
namespace {

enum class FieldKind : std::uint8_t { kU64, kU32, kText, kEvent, kDirection };

// A field's place in its table is also its slot number, its bit in `seen` and its position in the
// array form. Reordering a table therefore changes what build_event and build_record read and
// which arrays are accepted.
struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};

struct StructSpec {
  std::string_view expecting;
  std::span<const FieldSpec> fields;
};

using enum FieldKind;
constexpr FieldSpec kRecordFields[] = {
    {"seq", kU64}, {"ts_millis", kU64}, {"event", kEvent}, {"prev_hash", kText}, {"hash", kText}};
constexpr FieldSpec kSessionStartedFields[] = {
    {"session_id", kText}, {"viewer_name", kText}, {"viewer_ip", kText}};
constexpr FieldSpec kAuthSucceededFields[] = {{"viewer_ip", kText}};
constexpr FieldSpec kAuthFailedFields[] = {{"viewer_ip", kText}, {"reason", kText}};
constexpr FieldSpec kSessionEndedFields[] = {
    {"session_id", kText}, {"duration_secs", kU64}, {"reason", kText}};
constexpr FieldSpec kFileTransferredFields[] = {
    {"session_id", kText}, {"filename", kText}, {"size_bytes", kU64}, {"direction", kDirection}};
constexpr FieldSpec kSessionIdField[] = {{"session_id", kText}};
constexpr FieldSpec kMonitorSelectedFields[] = {{"session_id", kText}, {"monitor_id", kU32}};

// container_end() recognises the record by the address of this object, so the outermost frame must
// point here and not at a copy.
constexpr StructSpec kRecordSpec{"struct AuditRecord", kRecordFields};
// Indexed like AuditEvent::Variant.
constexpr StructSpec kVariantSpecs[] = {
    {"struct variant AuditEvent::SessionStarted", kSessionStartedFields},
    {"struct variant AuditEvent::AuthSucceeded", kAuthSucceededFields},
    {"struct variant AuditEvent::AuthFailed", kAuthFailedFields},
    {"struct variant AuditEvent::SessionEnded", kSessionEndedFields},
    {"struct variant AuditEvent::FileTransferred", kFileTransferredFields},
    {"struct variant AuditEvent::ControlGranted", kSessionIdField},
    {"struct variant AuditEvent::ControlRevoked", kSessionIdField},
    {"struct variant AuditEvent::MonitorSelected", kMonitorSelectedFields},
};
// A new variant needs a row here, a case in build_event and the same position in kAuditEventNames,
// because one index is used for all three. The count is checked here; the order has to be kept by
// hand.
static_assert(std::size(kVariantSpecs) == std::variant_size_v<AuditEvent::Variant>);

// The length of the longest table, kRecordFields. deliver() indexes the slots by field number, so
// a table with a sixth field needs a larger value here.
constexpr std::size_t kMaxFields = 5;
constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

// Keys and strings quoted in messages are cut short: a hostile line must not
// turn into a megabyte log line.
std::string shown(std::string_view text) {
  constexpr std::size_t kMaxShown = 64;
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    // The limit counts bytes and is tested before a character is added, so no character is split.
    // With 63 ASCII bytes followed by a two-byte character, 63 + 2 exceeds 64 and the text ends
    // after 63 bytes with the ellipsis; a text of exactly 64 bytes is shown whole.
    if (pos + step.length > kMaxShown) {
      out.append("…");
      break;
    }
    // Control characters, line feeds among them, and invalid sequences become a single '?', so
    // quoted input cannot break a message into several lines.
    if (!step.valid || step.code_point < 0x20 || step.code_point == 0x7F) {
      out.push_back('?');
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string quoted_name(std::string_view name) { return "`" + shown(name) + "`"; }

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 2) return quoted_name(names[0]) + " or " + quoted_name(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(quoted_name(names[i]));
  }
  return out;
}

// `got` counts the elements of the array form. An empty array for AuthSucceeded gives "invalid
// length 0, expected struct variant AuditEvent::AuthSucceeded with 1 element".
std::string length_error(std::size_t got, const StructSpec& spec) {
  const std::size_t want = spec.fields.size();
  return "invalid length " + std::to_string(got) + ", expected " + std::string(spec.expecting) +
         " with " + std::to_string(want) + (want == 1 ? " element" : " elements");
}

// A JSON value as the reader met it, for type checks and messages.
struct Scalar {
  enum class Type { Null, Boolean, Unsigned, Negative, Float, String };
  explicit Scalar(Type t) : type(t) {}

  Type type;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  bool boolean_value = false;
  std::string_view raw;  // float token or string content
  // Points at the parser's own string, so that an accepted text can be moved out instead of
  // copied. `raw` views the same string and must not be read after that move.
  std::string* string_value = nullptr;

  std::string describe() const {
    switch (type) {
      case Type::Null:
        return "null";
      case Type::Boolean:
        return boolean_value ? "boolean `true`" : "boolean `false`";
      case Type::Unsigned:
        return "integer `" + std::to_string(unsigned_value) + "`";
      case Type::Negative:  // -0 reads as the integer 0 but was written with a sign
        return negative_value == 0 ? "integer `-0`"
                                   : "integer `" + std::to_string(negative_value) + "`";
      case Type::Float:
        return "floating point `" + shown(raw) + "`";
      case Type::String:
        return "string \"" + shown(raw) + "\"";
    }
    return "value";
  }
};

using Slot = std::variant<std::monostate, std::uint64_t, std::string, Direction, AuditEvent>;

struct StructFrame {
  const StructSpec* spec;
  std::size_t variant;  // for a variant's fields
  bool array;
  // Bit i is set once the key of field i was read: after "seq" and "event" the value is 0b101.
  // Used in the object form only; the array form counts with `target`.
  std::uint32_t seen = 0;
  // Object form: field the next value belongs to (kNoField: unknown key, skipped).
  // Array form: index of the next element.
  std::size_t target = 0;
  // A slot stays monostate until its value is delivered. Both integer kinds are held as uint64_t.
  std::array<Slot, kMaxFields> slots{};
};

// An event is an object with exactly one member. key() sets `variant` from the member's name, and
// deliver() sets `event` when the container with the variant's fields closes.
struct EventFrame {
  std::optional<std::size_t> variant;
  std::optional<AuditEvent> event;
};

// The object form of a direction: the name as the key with null as its value. `value_done` records
// that the null was seen.
struct DirectionFrame {
  std::optional<Direction> direction;
  bool value_done = false;
};

using Frame = std::variant<StructFrame, EventFrame, DirectionFrame>;

// Fields stands for the members of the variant already named, Unit for the null behind a
// direction's name, and Skip for the value of an unknown member.
enum class Want { Record, Fields, U64, U32, Text, Event, Direction, Unit, Skip };

std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// The slots must be complete and hold the types their table names, or std::get throws. scalar()
// and container_end() see to both before this is called. Texts are moved out, so the slots are
// spent afterwards.
AuditEvent build_event(std::size_t variant, std::array<Slot, kMaxFields>& s) {
  const auto text = [&](std::size_t i) { return std::move(std::get<std::string>(s[i])); };
  const auto number = [&](std::size_t i) { return std::get<std::uint64_t>(s[i]); };
  switch (variant) {
    case 0:
      return AuditEvent::SessionStarted{text(0), text(1), text(2)};
    case 1:
      return AuditEvent::AuthSucceeded{text(0)};
    case 2:
      return AuditEvent::AuthFailed{text(0), text(1)};
    case 3:
      return AuditEvent::SessionEnded{text(0), number(1), text(2)};
    case 4:
      return AuditEvent::FileTransferred{text(0), text(1), number(2), std::get<Direction>(s[3])};
    case 5:
      return AuditEvent::ControlGranted{text(0)};
    case 6:
      return AuditEvent::ControlRevoked{text(0)};
    default:
      // The cast loses nothing: scalar() has refused values above 4294967295 for a kU32 field.
      return AuditEvent::MonitorSelected{text(0), static_cast<std::uint32_t>(number(1))};
  }
}

AuditRecord build_record(std::array<Slot, kMaxFields>& s) {
  return AuditRecord{std::get<std::uint64_t>(s[0]), std::get<std::uint64_t>(s[1]),
                     std::move(std::get<AuditEvent>(s[2])), std::move(std::get<std::string>(s[3])),
                     std::move(std::get<std::string>(s[4]))};
}

// SAX handler that checks the record's shape as the tokens arrive, so that no
// DOM is built and duplicates are seen before a later member overwrites them.
class RecordHandler {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Scalar(Scalar::Type::Null)); }
  bool boolean(bool value) {
    Scalar s(Scalar::Type::Boolean);
    s.boolean_value = value;
    return scalar(s);
  }
  // nlohmann reports integers written with a minus sign here, and other integers through
  // number_unsigned. That is why -0 is refused for a u64 field although its value is 0.
  bool number_integer(json::number_integer_t value) {
    Scalar s(Scalar::Type::Negative);
    s.negative_value = value;
    return scalar(s);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Scalar s(Scalar::Type::Unsigned);
    s.unsigned_value = value;
    return scalar(s);
  }
  // An integer above the 64-bit range, such as 18446744073709551616, also arrives here, so it
  // fails as a floating point value instead of wrapping or being rounded. The token's text is kept
  // because the double may have lost digits.
  bool number_float(json::number_float_t, const json::string_t& raw) {
    Scalar s(Scalar::Type::Float);
    s.raw = raw;
    return scalar(s);
  }
  bool string(json::string_t& value) {
    Scalar s(Scalar::Type::String);
    s.raw = value;
    s.string_value = &value;
    return scalar(s);
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return container_start(false); }
  bool start_array(std::size_t) { return container_start(true); }
  bool end_object() { return container_end(); }
  bool end_array() { return container_end(); }

  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    Frame& top = stack_.back();
    if (auto* s = std::get_if<StructFrame>(&top)) {
      const auto& fields = s->spec->fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != name) continue;
        if (s->seen & (1u << i)) return fail("duplicate field " + quoted_name(name));
        s->seen |= 1u << i;
        s->target = i;
        return true;
      }
      // Unknown names are not remembered, so they may repeat. want() sees kNoField and answers
      // Skip for the value that follows.
      s->target = kNoField;
      return true;
    }
    if (auto* e = std::get_if<EventFrame>(&top)) {
      if (e->variant) {
        return fail("invalid event: second member " + quoted_name(name) +
                    ", an event holds exactly one variant");
      }
      e->variant = find_name(kAuditEventNames, name);
      if (!e->variant) {
        return fail("unknown variant " + quoted_name(name) + ", expected " +
                    one_of(kAuditEventNames));
      }
      return true;
    }
    auto& d = std::get<DirectionFrame>(top);
    const auto index = find_name(kDirectionNames, name);
    // Once a direction is set, a second member is refused whatever its name.
    if (d.direction || !index) {
      return fail("unknown variant " + quoted_name(name) + ", expected " + one_of(kDirectionNames));
    }
    d.direction = static_cast<Direction>(*index);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // 406 is nlohmann's id for a number that does not fit a double. The flag is what makes
    // parse_audit_record try a second time.
    if (ex.id == 406) number_overflow_ = true;
    // record_ is set as soon as the outermost container closes, so an error after that can only
    // come from text behind the record.
    if (record_) {
      error_ = "trailing characters at column " + std::to_string(position);
    } else {
      std::string_view what = ex.what();
      // Drop nlohmann's "[json.exception.parse_error.101] " tag.
      if (const auto end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
        what.remove_prefix(end + 2);
      }
      error_ = std::string(what);
    }
    return false;
  }

  std::optional<AuditRecord>& record() { return record_; }
  const std::string& error() const { return error_; }
  bool number_overflow() const { return number_overflow_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // What the value that starts now must be, by the innermost open container.
  bool want(Want& w, std::size_t& variant) {
    if (stack_.empty()) {
      w = Want::Record;
      return true;
    }
    Frame& top = stack_.back();
    if (auto* s = std::get_if<StructFrame>(&top)) {
      // A sixth element in a record's array arrives with target 5, so it is reported as length 6
      // as soon as it starts. Arrays that are too short are caught in container_end().
      if (s->array && s->target >= s->spec->fields.size()) {
        return fail(length_error(s->target + 1, *s->spec));
      }
      if (s->target == kNoField) {
        w = Want::Skip;
        return true;
      }
      switch (s->spec->fields[s->target].kind) {
        case FieldKind::kU64:
          w = Want::U64;
          break;
        case FieldKind::kU32:
          w = Want::U32;
          break;
        case FieldKind::kText:
          w = Want::Text;
          break;
        case FieldKind::kEvent:
          w = Want::Event;
          break;
        case FieldKind::kDirection:
          w = Want::Direction;
          break;
      }
      return true;
    }
    // The parser calls key() before a member's value, and key() stops the parse on an unknown
    // name, so the variant is set by the time it is read here.
    if (auto* e = std::get_if<EventFrame>(&top)) {
      w = Want::Fields;
      variant = *e->variant;
      return true;
    }
    w = Want::Unit;
    return true;
  }

  bool scalar(const Scalar& v) {
    // Values inside a skipped container are dropped without a delivery; the closing of that
    // container delivers once for all of them.
    if (skip_depth_ > 0) return true;
    Want w{};
    std::size_t variant = 0;
    if (!want(w, variant)) return false;
    const auto type_error = [&](std::string_view expected) {
      return fail("invalid type: " + v.describe() + ", expected " + std::string(expected));
    };
    using T = Scalar::Type;
    switch (w) {
      case Want::Record:
        return type_error(kRecordSpec.expecting);
      case Want::Fields:
        return type_error(kVariantSpecs[variant].expecting);
      case Want::Event:
        return type_error("enum AuditEvent");
      case Want::Skip:
        return deliver(std::monostate{});
      case Want::Text:
        if (v.type != T::String) return type_error("a string");
        // This empties the parser's string, so it has to come after the type check, whose message
        // quotes it.
        return deliver(std::move(*v.string_value));
      case Want::U64:
      case Want::U32: {
        const std::string_view name = w == Want::U64 ? "u64" : "u32";
        if (v.type == T::Negative)
          return fail("invalid value: " + v.describe() + ", expected " + std::string(name));
        if (v.type != T::Unsigned) return type_error(name);
        if (w == Want::U32 && v.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
          return fail("invalid value: " + v.describe() + ", expected u32");
        }
        return deliver(v.unsigned_value);
      }
      case Want::Direction: {
        if (v.type != T::String) return type_error(one_of(kDirectionNames));
        const auto index = find_name(kDirectionNames, v.raw);
        if (!index) {
          return fail("unknown variant " + quoted_name(v.raw) + ", expected " +
                      one_of(kDirectionNames));
        }
        return deliver(static_cast<Direction>(*index));
      }
      case Want::Unit:
        if (v.type != T::Null) {
          return fail("invalid type: " + v.describe() + ", expected null after a direction, " +
                      one_of(kDirectionNames));
        }
        // This does not go through deliver(): the direction is handed on when its object closes,
        // after a possible second member has been refused.
        std::get<DirectionFrame>(stack_.back()).value_done = true;
        return true;
    }
    return false;
  }

  bool container_start(bool array) {
    // Counts nested containers so that the matching end is found. For an unknown member with the
    // value [[1],2] the depth goes 1, 2, 1, 0.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Want w{};
    std::size_t variant = 0;
    if (!want(w, variant)) return false;
    const std::string kind = array ? "sequence" : "map";
    switch (w) {
      case Want::Record:
        stack_.emplace_back(StructFrame{&kRecordSpec, 0, array});
        return true;
      // A variant's fields may come as an object or as an array, like the record itself. An event
      // or a direction has no array form.
      case Want::Fields:
        stack_.emplace_back(StructFrame{&kVariantSpecs[variant], variant, array});
        return true;
      case Want::Event:
        if (array) return fail("invalid type: sequence, expected enum AuditEvent");
        stack_.emplace_back(EventFrame{});
        return true;
      case Want::Direction:
        if (array) return fail("invalid type: sequence, expected " + one_of(kDirectionNames));
        stack_.emplace_back(DirectionFrame{});
        return true;
      case Want::Skip:
        skip_depth_ = 1;
        return true;
      case Want::U64:
        return fail("invalid type: " + kind + ", expected u64");
      case Want::U32:
        return fail("invalid type: " + kind + ", expected u32");
      case Want::Text:
        return fail("invalid type: " + kind + ", expected a string");
      case Want::Unit:
        return fail("invalid type: " + kind + ", expected null after a direction, " +
                    one_of(kDirectionNames));
    }
    return false;
  }

  bool container_end() {
    if (skip_depth_ > 0) {
      if (--skip_depth_ > 0) return true;
      return deliver(std::monostate{});
    }
    // The closed frame is taken off first, so that deliver() finds the parent at the back of the
    // stack.
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    if (auto* s = std::get_if<StructFrame>(&top)) {
      const std::size_t count = s->spec->fields.size();
      if (s->array) {
        if (s->target < count) return fail(length_error(s->target, *s->spec));
      } else {
        for (std::size_t i = 0; i < count; ++i) {
          // A set bit also means that the slot is filled: the parser demands a value after each
          // key, and a value of the wrong type has already ended the parse.
          if (!(s->seen & (1u << i)))
            return fail("missing field " + quoted_name(s->spec->fields[i].name));
        }
      }
      // The record has no parent frame, so it is stored here and not passed to deliver().
      if (s->spec == &kRecordSpec) {
        record_ = build_record(s->slots);
        return true;
      }
      return deliver(build_event(s->variant, s->slots));
    }
    if (auto* e = std::get_if<EventFrame>(&top)) {
      if (!e->event) {
        return fail("invalid event: empty object, expected " + one_of(kAuditEventNames));
      }
      return deliver(std::move(*e->event));
    }
    auto& d = std::get<DirectionFrame>(top);
    if (!d.direction || !d.value_done) {
      return fail("invalid direction: empty object, expected " + one_of(kDirectionNames));
    }
    return deliver(*d.direction);
  }

  // Hands a finished value to the container it stands in.
  bool deliver(Slot value) {
    Frame& top = stack_.back();
    if (auto* s = std::get_if<StructFrame>(&top)) {
      // Skipped values arrive as monostate with no target. They are not stored, but the step below
      // still has to run for them.
      if (s->target != kNoField) s->slots[s->target] = std::move(value);
      if (s->array) {
        ++s->target;
      } else {
        s->target = kNoField;
      }
      return true;
    }
    // A finished event is the only value that reaches this point. A direction frame gets no
    // deliveries, since want() lets nothing but a null into it.
    std::get<EventFrame>(top).event = std::move(std::get<AuditEvent>(value));
    return true;
  }

  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  std::optional<AuditRecord> record_;
  std::string error_;
  bool number_overflow_ = false;
};

// Offset just past the JSON number starting at `pos`, or `pos` when none does.
std::size_t scan_number(std::string_view s, std::size_t pos) {
  const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return pos;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  // A point or an exponent counts only with a digit behind it: "1.5e3" is taken whole, while "1."
  // and "1e" end after the 1. The parser then reports what is left over.
  if (i < s.size() && s[i] == '.' && digit(i + 1)) {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (digit(j)) {
      i = j;
      while (digit(i)) ++i;
    }
  }
  return i;
}

// nlohmann refuses numbers beyond the double range even where the value is
// skipped, though they are well-formed JSON. Such a number can only be an
// error or a skipped value, so it is replaced by a float of the same width.
std::string neutralize_overflowing_numbers(std::string_view line) {
  std::string out(line);
  bool in_string = false;
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character too, so that \" does not end the string. Digits inside
        // strings are thereby left as they are.
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    const std::size_t end = scan_number(out, i);
    if (end == i) {
      ++i;
      continue;
    }
    const std::string token = out.substr(i, end - i);
    if (std::isinf(std::strtod(token.c_str(), nullptr))) {
      // "-1e999" becomes "0.0" and three spaces, so later columns in messages stay right and `end`
      // remains valid. The shortest tokens that overflow, such as "1e309", have five characters,
      // so the subtraction cannot wrap.
      out.replace(i, token.size(), "0.0" + std::string(token.size() - 3, ' '));
    }
    i = end;
  }
  return out;
}

Expected<AuditRecord, JsonError> parse_once(std::string_view line, bool& number_overflow) {
  RecordHandler handler;
  // The last two arguments make the parser refuse anything but white space after the record and
  // treat comments as errors.
  const bool ok = nlohmann::json::sax_parse(line.data(), line.data() + line.size(), &handler,
                                            nlohmann::json::input_format_t::json, true, false);
  number_overflow = handler.number_overflow();
  // Both tests are needed: with trailing text the record is already built, but the parse has
  // failed and the record must not be returned.
  if (ok && handler.record()) return std::move(*handler.record());
  return JsonError{handler.error().empty() ? "invalid record" : handler.error()};
}

}  // namespace

Expected<AuditRecord, JsonError> parse_audit_record(std::string_view line) {
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (line.starts_with("\xEF\xBB\xBF")) {
    return JsonError{"syntax error at column 1: byte order mark, expected value"};
  }
  bool number_overflow = false;
  auto result = parse_once(line, number_overflow);
  // The altered copy is made only after an overflow. All such numbers are replaced in one go, so
  // one more parse settles the line: a skipped number passes, and one in a known field still fails
  // as a float.
  if (result.ok() || !number_overflow) return result;
  return parse_once(neutralize_overflowing_numbers(line), number_overflow);
}

}  // namespace vesk
