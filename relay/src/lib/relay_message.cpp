/*
 * Turns relay messages into body bytes and back, and into text for error messages. A body is the
 * variant index as a u32 followed by the fields of that alternative in declaration order. Encoding
 * checks the texts, sizes the buffer, then writes; decoding reads the index and picks the fields
 * from it. The size, write and read branches describe one layout and have to change together.
 */
#include "relay/src/lib/relay_message.h"

#include <cstdio>
#include <string_view>
#include <type_traits>

#include "base/wire.h"

namespace vesk {
namespace {

// Six at present. An alternative added to the variant raises this bound by itself, but
// decode_relay_message still needs a case for it.
constexpr std::uint32_t kRelayVariants = std::variant_size_v<RelayMessage::Variant>;

// Merges several lambdas into one visitor by inheriting their call operators. A lambda naming the
// exact message type wins over a `const auto&` one, which therefore serves as the fallback.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::size_t body_size(const RelayMessage& message) {
  // The 4 is the u32 variant index, so Registered takes 4 bytes and SessionReady 4 + 8 = 12.
  // std::visit needs one return type from all branches, hence the explicit std::size_t where a
  // plain literal would give int.
  return 4 + std::visit(Overloaded{
                            [](const RelayMessage::Register& m) {
                              return 8 + wire_string_size(m.token.size());
                            },
                            [](const RelayMessage::ZividavTo& m) {
                              return 8 + wire_string_size(m.token.size());
                            },
                            [](const RelayMessage::SessionReady&) -> std::size_t { return 8; },
                            [](const RelayMessage::Rejected& m) {
                              return wire_string_size(m.reason.size());
                            },
                            [](const auto&) -> std::size_t { return 0; },
                        },
                        message.value);
}

// Messages without text pass through the fallback. A new alternative that carries a string would
// land there too and go out unchecked unless it gets its own branch.
Status check_encodable(const RelayMessage& message) {
  return std::visit(Overloaded{
                        [](const RelayMessage::Register& m) { return wire::check_utf8(m.token); },
                        [](const RelayMessage::ZividavTo& m) { return wire::check_utf8(m.token); },
                        [](const RelayMessage::Rejected& m) { return wire::check_utf8(m.reason); },
                        [](const auto&) { return ok_status(); },
                    },
                    message.value);
}

// Quotes and backslashes escaped, control characters as \n, \r, \t, \0 or
// \u{hex}, the rest of the UTF-8 text unchanged.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the range checks below.
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = byte;
    std::size_t width = 1;
    // C1 controls arrive as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        width = 2;
      }
    }
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Width 2 marks a real C1 control. Testing the code for 0x80 to 0x9F instead would also
        // catch the later bytes of ordinary characters, such as the 89 in C3 89, and break them
        // apart.
        if (code < 0x20 || code == 0x7F || width == 2) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", code);
          out += hex;
        } else {
          out += text[i];
        }
    }
    // The loop adds one itself, so this skips only the second byte of a C1 pair.
    i += width - 1;
  }
  out += '"';
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_relay_message(const RelayMessage& message) {
  // Runs before anything is written, so a bad text yields an error and no partial body.
  VESK_TRY(check_encodable(message));
  WireWriter out(body_size(message));
  // The position in RelayMessage::Variant goes on the wire, so reordering the alternatives would
  // change the meaning of messages between peers.
  out.u32(static_cast<std::uint32_t>(message.value.index()));
  std::visit(Overloaded{
                 [&](const RelayMessage::Register& m) {
                   out.u64(m.host_id);
                   out.string(m.token);
                 },
                 [&](const RelayMessage::ZividavTo& m) {
                   out.u64(m.host_id);
                   out.string(m.token);
                 },
                 [&](const RelayMessage::SessionReady& m) { out.u64(m.session_id); },
                 [&](const RelayMessage::Rejected& m) { out.string(m.reason); },
                 [](const auto&) {},
             },
             message.value);
  return std::move(out).take();
}

Result<RelayMessage> decode_relay_message(std::span<const std::uint8_t> body) {
  WireReader in(body);
  VESK_TRY_ASSIGN(std::uint32_t index, in.read_variant_index(kRelayVariants));
  // The case numbers repeat the order of RelayMessage::Variant by hand. The default branch stands
  // for index 5, Rejected, and relies on larger indexes having been refused by the read above.
  switch (index) {
    case 0: {
      VESK_TRY_ASSIGN(std::uint64_t host_id, in.read_u64());
      VESK_TRY_ASSIGN(std::string token, decode_string(in));
      return RelayMessage{RelayMessage::Register{host_id, std::move(token)}};
    }
    case 1:
      return RelayMessage{RelayMessage::Registered{}};
    case 2: {
      VESK_TRY_ASSIGN(std::uint64_t host_id, in.read_u64());
      VESK_TRY_ASSIGN(std::string token, decode_string(in));
      return RelayMessage{RelayMessage::ZividavTo{host_id, std::move(token)}};
    }
    case 3: {
      VESK_TRY_ASSIGN(std::uint64_t session_id, in.read_u64());
      return RelayMessage{RelayMessage::SessionReady{session_id}};
    }
    case 4:
      return RelayMessage{RelayMessage::HostNotFound{}};
    default: {
      VESK_TRY_ASSIGN(std::string reason, decode_string(in));
      return RelayMessage{RelayMessage::Rejected{std::move(reason)}};
    }
  }
}

std::string relay_message_debug(const RelayMessage& message) {
  std::string out;
  // Shared by the two messages with a host id and token. It appends to `out`, which is still empty
  // when the visitor calls it.
  const auto host = [&out](std::string_view name, std::uint64_t host_id, std::string_view token) {
    out += name;
    out += " { host_id: " + std::to_string(host_id) + ", token: ";
    append_quoted(out, token);
    out += " }";
  };
  std::visit(Overloaded{
                 [&](const RelayMessage::Register& m) { host("Register", m.host_id, m.token); },
                 [&](const RelayMessage::Registered&) { out = "Registered"; },
                 [&](const RelayMessage::ZividavTo& m) { host("ZividavTo", m.host_id, m.token); },
                 [&](const RelayMessage::SessionReady& m) {
                   out = "SessionReady { session_id: " + std::to_string(m.session_id) + " }";
                 },
                 [&](const RelayMessage::HostNotFound&) { out = "HostNotFound"; },
                 [&](const RelayMessage::Rejected& m) {
                   out = "Rejected { reason: ";
                   append_quoted(out, m.reason);
                   out += " }";
                 },
             },
             message.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const RelayMessage& message) {
  return out << relay_message_debug(message);
}

std::uint64_t host_id_from_fingerprint(const Fingerprint& fingerprint) {
  std::uint64_t id = 0;
  // Each step moves the earlier bytes up by 8 bits, so the first byte ends up highest: 0, 0, 0, 0,
  // 0, 0, 1, 2 gives 1 * 256 + 2 = 258. Host and viewer must derive the same number for the relay
  // to match them.
  for (std::size_t k = 0; k < 8; ++k) id = (id << 8) | fingerprint[k];
  return id;
}

}  // namespace vesk
