#pragma once

// Which relay a relay mode uses: the maker's shared relay with an access key,
// or one of the user's own given by its address and 64-digit code.

#include <string>
#include <string_view>
#include <variant>

#include "net/src/lib/identity.h"

namespace vesk {

struct RelayTarget {
  std::string addr;   // "host:port", resolved only when a relay mode starts
  Fingerprint pin{};  // SHA-256 of the relay's certificate
  std::string token;  // the access key; empty for an own relay

  bool operator==(const RelayTarget&) const = default;
};

// A target, or the short text the screen shows instead.
using RelayTargetChoice = std::variant<RelayTarget, std::string>;

// Shared relay (`use_builtin_relay`): the built-in address and pin with the
// trimmed access key; the custom fields are not looked at. Own relay: the
// custom address exactly as typed, its parsed code, no token; the access key
// is not looked at. Texts: "gömülü röle pini bozuk", "Erişim anahtarını
// gir.", "Röle kodu 64 haneli olmalı.".
RelayTargetChoice relay_target(bool use_builtin_relay, std::string_view custom_addr,
                               std::string_view custom_code, std::string_view access_key);

// The shared relay's address text, "PUBLIC_RELAY_HOST:PUBLIC_RELAY_PORT".
std::string public_relay_addr();

}  // namespace vesk
