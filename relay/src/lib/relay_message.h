#pragma once

// The messages exchanged with a relay on its control streams, their body
// encoding (the little-endian rules of the session messages) and the text form
// that errors about unexpected replies show.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "net/src/lib/identity.h"

namespace vesk {

// Largest frame body a reader accepts, inclusive.
inline constexpr std::uint32_t MAX_RELAY_MESSAGE_LEN = 65'536;

struct RelayMessage {
  // Host → relay, on a stream the host opened.
  struct Register {
    std::uint64_t host_id = 0;
    std::string token;
    bool operator==(const Register&) const = default;
  };
  // Relay → host: the registration was accepted.
  struct Registered {
    bool operator==(const Registered&) const = default;
  };
  // Viewer → relay, on a stream the viewer opened.
  struct ZividavTo {
    std::uint64_t host_id = 0;
    std::string token;
    bool operator==(const ZividavTo&) const = default;
  };
  // Relay → viewer as the answer to ZividavTo; relay → host on a stream the relay opened.
  struct SessionReady {
    std::uint64_t session_id = 0;
    bool operator==(const SessionReady&) const = default;
  };
  struct HostNotFound {
    bool operator==(const HostNotFound&) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };

  // The index of an alternative is its wire index.
  using Variant =
      std::variant<Register, Registered, ZividavTo, SessionReady, HostNotFound, Rejected>;
  Variant value;

  bool operator==(const RelayMessage&) const = default;
};

// The body bytes of one message, allocated once at their exact size. Fails
// only for a text that is not UTF-8.
Result<std::vector<std::uint8_t>> encode_relay_message(const RelayMessage& message);

// The message at the start of `body`; bytes after it are ignored. The errors
// are the decoder texts of the session messages.
Result<RelayMessage> decode_relay_message(std::span<const std::uint8_t> body);

// E.g. `SessionReady { session_id: 5 }`, `Rejected { reason: "dolu \"x\"" }`,
// `Registered`.
std::string relay_message_debug(const RelayMessage& message);
std::ostream& operator<<(std::ostream& out, const RelayMessage& message);

// The number a host is known by at a relay: the first 8 bytes of its device
// code, big-endian. The rest of the code never reaches the relay.
std::uint64_t host_id_from_fingerprint(const Fingerprint& fingerprint);

}  // namespace vesk
