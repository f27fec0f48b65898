/*
 * Turns messages into bytes and back. Encoding makes three passes over the message: a check that
 * its text and characters can be encoded, an exact size count, and the writing into a buffer of
 * that size. Decoding is one pass that reads a variant tag and then the fields in the order the
 * writer put them, stopping at the first error. Each variant's layout is therefore spelled out in
 * the size, write and read functions, and a change to one must be made in all three.
 */
#include "app/src/protocol/message.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

namespace vesk {
namespace {

// Taken from the variant itself, so it follows when a message type is added. The counts below are
// written by hand and have to be kept in step with their enums and variants, since the readers
// pass them as the bound for a tag.
constexpr std::uint32_t kMessageVariants = std::variant_size_v<Message::Variant>;
constexpr std::uint32_t kInputVariants = 5;
constexpr std::uint32_t kKeyVariants = 2;
constexpr std::uint32_t kRoleVariants = 2;
constexpr std::uint32_t kButtonVariants = 3;
constexpr std::uint32_t kVideoFormatVariants = 3;

// Reserve ahead at most this much for a count read from the input.
constexpr std::size_t kMaxPreallocBytes = 1 << 20;
// A monitor record with an empty name: id, name length, width, height, primary flag.
constexpr std::size_t kMinMonitorRecordLen = 4 + wire_string_size(0) + 4 + 4 + 1;

// Merges several lambdas into one callable, so std::visit picks the one whose parameter fits the
// held alternative. A generic `const auto&` lambda catches what no exact one takes.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the lambdas be listed in braces without naming their types.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// ---- checks before encoding ----

Status check_key(const Key& key) {
  // A char32_t can hold values that are no Unicode scalar, such as the surrogate 0xD800, which
  // UTF-8 cannot express. A named key has nothing to check here.
  if (const auto* c = std::get_if<char32_t>(&key); c && !is_scalar_value(*c)) {
    return Error(std::string(wire::kInvalidChar));
  }
  return ok_status();
}

// Only a character key and typed text can hold something unencodable; the other events are numbers
// and flags.
Status check_encodable(const InputEvent& event) {
  return std::visit(
      Overloaded{
          [](const InputEvent::Key& k) -> Status { return check_key(k.key); },
          [](const InputEvent::Text& t) -> Status { return wire::check_utf8(t.text); },
          [](const auto&) -> Status { return ok_status(); },
      },
      event.event);
}

// Must pass before sizes are counted or bytes written, as those steps have no way to report an
// error. The catch-all accepts every type not listed, so a new message with a string needs its own
// line here or its text goes unchecked.
Status check_encodable(const Message& message) {
  return std::visit(
      Overloaded{
          [](const Message::Hello& m) -> Status { return wire::check_utf8(m.device_name); },
          [](const Message::Auth& m) -> Status { return wire::check_utf8(m.password); },
          [](const Message::AuthResult& m) -> Status { return wire::check_utf8(m.reason); },
          [](const Message::MonitorList& m) -> Status {
            // VESK_TRY returns from the lambda, so the first bad name fails the whole list.
            for (const auto& info : m.monitors) VESK_TRY(wire::check_utf8(info.name));
            return ok_status();
          },
          [](const Message::Input& m) -> Status { return check_encodable(m.event); },
          [](const Message::Spare7& m) -> Status { return wire::check_utf8(m.text); },
          [](const auto&) -> Status { return ok_status(); },
      },
      message.value);
}

// ---- exact sizes ----

std::size_t encoded_size(const Key& key) {
  // The leading 4 is the tag telling a character from a named key. The letter é takes 4 + 2 = 6
  // bytes, a named key 4 + 4 = 8, and F one more for its function number.
  return 4 + std::visit(Overloaded{
                            [](char32_t c) { return utf8_encoded_len(c); },
                            [](const NamedKey& k) -> std::size_t {
                              return k.code == NamedKeyCode::F ? 5 : 4;
                            },
                        },
                        key);
}

// Event tag plus fields: a mouse button is 4 + 4 + 1 = 9 bytes. The return types are spelled out
// because std::visit needs the same type from every lambda, and a bare literal would give int.
std::size_t encoded_size(const InputEvent& event) {
  return 4 +
         std::visit(Overloaded{
                        [](const InputEvent::MouseMove&) -> std::size_t { return 8; },
                        [](const InputEvent::MouseButton&) -> std::size_t { return 5; },
                        [](const InputEvent::Scroll&) -> std::size_t { return 8; },
                        [](const InputEvent::Key& k) { return encoded_size(k.key) + 1; },
                        [](const InputEvent::Text& t) { return wire_string_size(t.text.size()); },
                    },
                    event.event);
}

// With an empty name this has to equal kMinMonitorRecordLen, which the list reader divides the
// remaining input by.
std::size_t encoded_size(const MonitorInfo& info) {
  return 4 + wire_string_size(info.name.size()) + 4 + 4 + 1;
}

// There is no catch-all lambda here or in the writer, so a message type added to the variant does
// not compile until both handle it.
std::size_t encoded_size(const Message& message) {
  return 4 +
         std::visit(
             Overloaded{
                 [](const Message::Hello& m) {
                   return 2 + 4 + wire_string_size(m.device_name.size());
                 },
                 [](const Message::Auth& m) { return wire_string_size(m.password.size()); },
                 [](const Message::AuthResult& m) { return 1 + wire_string_size(m.reason.size()); },
                 [](const Message::MonitorList& m) {
                   // The record count, sent as a u64 even for an empty list.
                   std::size_t n = 8;
                   for (const auto& info : m.monitors) n += encoded_size(info);
                   return n;
                 },
                 [](const Message::SelectMonitor&) -> std::size_t { return 4; },
                 [](const Message::VideoFrame& m) -> std::size_t {
                   // Monitor, width, height and format, then the data's 8-byte length, the data,
                   // the cursor flag and two floats if there is a cursor. With the tag, 1000 data
                   // bytes make 1029 bytes without a cursor and 1037 with one.
                   return 4 + 4 + 4 + 4 + 8 + m.data.size() + 1 + (m.cursor ? 8 : 0);
                 },
                 [](const Message::Input& m) { return encoded_size(m.event); },
                 [](const Message::Spare7& m) { return wire_string_size(m.text.size()); },
                 [](const Message::Spare8&) -> std::size_t { return 8; },
                 [](const Message::Spare9&) -> std::size_t { return 8; },
                 [](const Message::Bye&) -> std::size_t { return 0; },
             },
             message.value);
}

// ---- writing ----

void write(WireWriter& out, const Key& key) {
  // The tag is the alternative's position in the variant, so reordering the alternatives changes
  // the wire format and breaks the numbered cases on the reading side.
  out.u32(static_cast<std::uint32_t>(key.index()));
  std::visit(Overloaded{
                 [&](char32_t c) { out.character(c); },
                 [&](const NamedKey& k) {
                   out.u32(static_cast<std::uint32_t>(k.code));
                   // Sent for F alone; read_key makes the same test to know whether the byte is
                   // there.
                   if (k.code == NamedKeyCode::F) out.u8(k.function_number);
                 },
             },
             key);
}

void write(WireWriter& out, const InputEvent& event) {
  out.u32(static_cast<std::uint32_t>(event.event.index()));
  std::visit(Overloaded{
                 [&](const InputEvent::MouseMove& e) {
                   out.f32(e.x);
                   out.f32(e.y);
                 },
                 [&](const InputEvent::MouseButton& e) {
                   out.u32(static_cast<std::uint32_t>(e.button));
                   out.boolean(e.pressed);
                 },
                 [&](const InputEvent::Scroll& e) {
                   out.f32(e.dx);
                   out.f32(e.dy);
                 },
                 [&](const InputEvent::Key& e) {
                   write(out, e.key);
                   out.boolean(e.pressed);
                 },
                 [&](const InputEvent::Text& e) { out.string(e.text); },
             },
             event.event);
}

// Fields go out without names or padding, so their order here is the format and read_message must
// follow it exactly.
void write(WireWriter& out, const Message& message) {
  out.u32(static_cast<std::uint32_t>(message.value.index()));
  std::visit(Overloaded{
                 [&](const Message::Hello& m) {
                   out.u16(m.version);
                   out.u32(static_cast<std::uint32_t>(m.role));
                   out.string(m.device_name);
                 },
                 [&](const Message::Auth& m) { out.string(m.password); },
                 [&](const Message::AuthResult& m) {
                   out.boolean(m.ok);
                   out.string(m.reason);
                 },
                 [&](const Message::MonitorList& m) {
                   out.u64(m.monitors.size());
                   for (const auto& info : m.monitors) {
                     out.u32(info.id);
                     out.string(info.name);
                     out.u32(info.width);
                     out.u32(info.height);
                     out.boolean(info.is_primary);
                   }
                 },
                 [&](const Message::SelectMonitor& m) { out.u32(m.monitor_id); },
                 [&](const Message::VideoFrame& m) {
                   out.u32(m.monitor);
                   out.u32(m.width);
                   out.u32(m.height);
                   out.u32(static_cast<std::uint32_t>(m.format));
                   out.byte_vector(m.data);
                   // The flag is written even without a cursor, since the reader needs it to know
                   // whether two floats follow.
                   out.boolean(m.cursor.has_value());
                   if (m.cursor) {
                     out.f32(m.cursor->first);
                     out.f32(m.cursor->second);
                   }
                 },
                 [&](const Message::Input& m) { write(out, m.event); },
                 [&](const Message::Spare7& m) { out.string(m.text); },
                 [&](const Message::Spare8& m) { out.u64(m.value); },
                 [&](const Message::Spare9& m) { out.u64(m.value); },
                 [&](const Message::Bye&) {},
             },
             message.value);
}

// ---- reading ----

Result<Key> read_key(WireReader& in) {
  VESK_TRY_ASSIGN(std::uint32_t index, in.read_variant_index(kKeyVariants));
  if (index == 0) {
    VESK_TRY_ASSIGN(char32_t c, in.read_char());
    return Key{c};
  }
  VESK_TRY_ASSIGN(std::uint32_t code, in.read_variant_index(NAMED_KEY_COUNT));
  // The zero stays for every key but F, whose number is read next.
  NamedKey named{static_cast<NamedKeyCode>(code), 0};
  if (named.code == NamedKeyCode::F) {
    VESK_TRY_ASSIGN(named.function_number, in.read_u8());
  }
  return Key{named};
}

Result<InputEvent> read_input_event(WireReader& in) {
  VESK_TRY_ASSIGN(std::uint32_t index, in.read_variant_index(kInputVariants));
  switch (index) {
    case 0: {
      InputEvent::MouseMove e;
      VESK_TRY_ASSIGN(e.x, in.read_f32());
      VESK_TRY_ASSIGN(e.y, in.read_f32());
      return InputEvent{e};
    }
    case 1: {
      InputEvent::MouseButton e;
      VESK_TRY_ASSIGN(std::uint32_t button, in.read_variant_index(kButtonVariants));
      // The cast relies on the tag having been read with kButtonVariants as its bound; role and
      // video format are handled the same way.
      e.button = static_cast<Button>(button);
      VESK_TRY_ASSIGN(e.pressed, in.read_bool());
      return InputEvent{e};
    }
    case 2: {
      InputEvent::Scroll e;
      VESK_TRY_ASSIGN(e.dx, in.read_f32());
      VESK_TRY_ASSIGN(e.dy, in.read_f32());
      return InputEvent{e};
    }
    case 3: {
      InputEvent::Key e;
      VESK_TRY_ASSIGN(e.key, read_key(in));
      VESK_TRY_ASSIGN(e.pressed, in.read_bool());
      return InputEvent{std::move(e)};
    }
    // Stands for tag 4, the last one below kInputVariants. A sixth event would land here and be
    // read as text unless it gets its own case.
    default: {
      InputEvent::Text e;
      VESK_TRY_ASSIGN(e.text, decode_string(in));
      return InputEvent{std::move(e)};
    }
  }
}

Result<MonitorInfo> read_monitor_info(WireReader& in) {
  MonitorInfo info;
  VESK_TRY_ASSIGN(info.id, in.read_u32());
  VESK_TRY_ASSIGN(info.name, decode_string(in));
  VESK_TRY_ASSIGN(info.width, in.read_u32());
  VESK_TRY_ASSIGN(info.height, in.read_u32());
  VESK_TRY_ASSIGN(info.is_primary, in.read_bool());
  return info;
}

Result<std::vector<MonitorInfo>> read_monitor_list(WireReader& in) {
  VESK_TRY_ASSIGN(std::uint64_t count, in.read_u64());
  std::vector<MonitorInfo> monitors;
  // The count comes from the peer: reserve only what the bytes left can hold,
  // and grow as records actually arrive.
  monitors.reserve(std::min(in.records_left(count, kMinMonitorRecordLen),
                            kMaxPreallocBytes / sizeof(MonitorInfo)));
  // A count larger than the records present ends at the first record that cannot be read, and the
  // records gathered so far are dropped with the error.
  for (std::uint64_t i = 0; i < count; ++i) {
    VESK_TRY_ASSIGN(auto info, read_monitor_info(in));
    monitors.push_back(std::move(info));
  }
  return monitors;
}

Result<Message> read_message(WireReader& in) {
  VESK_TRY_ASSIGN(std::uint32_t index, in.read_variant_index(kMessageVariants));
  switch (index) {
    case 0: {
      Message::Hello m;
      VESK_TRY_ASSIGN(m.version, in.read_u16());
      VESK_TRY_ASSIGN(std::uint32_t role, in.read_variant_index(kRoleVariants));
      m.role = static_cast<Role>(role);
      VESK_TRY_ASSIGN(m.device_name, decode_string(in));
      return Message{std::move(m)};
    }
    case 1: {
      Message::Auth m;
      VESK_TRY_ASSIGN(m.password, decode_string(in));
      return Message{std::move(m)};
    }
    case 2: {
      Message::AuthResult m;
      VESK_TRY_ASSIGN(m.ok, in.read_bool());
      VESK_TRY_ASSIGN(m.reason, decode_string(in));
      return Message{std::move(m)};
    }
    case 3: {
      Message::MonitorList m;
      VESK_TRY_ASSIGN(m.monitors, read_monitor_list(in));
      return Message{std::move(m)};
    }
    case 4: {
      Message::SelectMonitor m;
      VESK_TRY_ASSIGN(m.monitor_id, in.read_u32());
      return Message{m};
    }
    case 5: {
      Message::VideoFrame m;
      VESK_TRY_ASSIGN(m.monitor, in.read_u32());
      VESK_TRY_ASSIGN(m.width, in.read_u32());
      VESK_TRY_ASSIGN(m.height, in.read_u32());
      VESK_TRY_ASSIGN(std::uint32_t format, in.read_variant_index(kVideoFormatVariants));
      m.format = static_cast<VideoFormat>(format);
      VESK_TRY_ASSIGN(m.data, decode_byte_vector(in));
      VESK_TRY_ASSIGN(bool has_cursor, in.read_option_tag());
      // Without the flag no floats are read and the cursor stays empty.
      if (has_cursor) {
        VESK_TRY_ASSIGN(float x, in.read_f32());
        VESK_TRY_ASSIGN(float y, in.read_f32());
        m.cursor = std::pair{x, y};
      }
      return Message{std::move(m)};
    }
    case 6: {
      VESK_TRY_ASSIGN(auto event, read_input_event(in));
      return Message{Message::Input{std::move(event)}};
    }
    case 7: {
      Message::Spare7 m;
      VESK_TRY_ASSIGN(m.text, decode_string(in));
      return Message{std::move(m)};
    }
    case 8: {
      VESK_TRY_ASSIGN(std::uint64_t v, in.read_u64());
      return Message{Message::Spare8{v}};
    }
    case 9: {
      VESK_TRY_ASSIGN(std::uint64_t v, in.read_u64());
      return Message{Message::Spare9{v}};
    }
    // Stands for tag 10, the last of the eleven alternatives, which has no fields. A type appended
    // to the variant raises kMessageVariants by itself, but would be read as Bye until it gets a
    // case above.
    default:
      return Message{Message::Bye{}};
  }
}

}  // namespace

// Gives the body alone; the frame length is added by the framing code. A failed check returns
// before any buffer is made.
Result<std::vector<std::uint8_t>> encode_message(const Message& message) {
  VESK_TRY(check_encodable(message));
  const std::size_t size = encoded_size(message);
  WireWriter out(size);
  write(out, message);
  // Catches the size count and the writer drifting apart, in builds that keep asserts.
  assert(out.size() == size);
  return std::move(out).take();
}

// Expects the body without its frame length.
Result<Message> decode_message(std::span<const std::uint8_t> body) {
  WireReader in(body);
  return read_message(in);
}

}  // namespace vesk
