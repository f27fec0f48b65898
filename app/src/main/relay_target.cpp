/*
 * Turns the relay choice on the screen into an address, a certificate pin and a token, or into a
 * short text saying what is wrong; the caller has to check which of the two it got.
 */
#include "app/src/main/relay_target.h"

#include "app/src/main/service_settings.h"
#include "app/src/main/text_input.h"

namespace vesk {

std::string public_relay_addr() {
  return std::string(PUBLIC_RELAY_HOST) + ":" + std::to_string(PUBLIC_RELAY_PORT);
}

RelayTargetChoice relay_target(bool use_builtin_relay, std::string_view custom_addr,
                               std::string_view custom_code, std::string_view access_key) {
  if (use_builtin_relay) {
    // Parsed on every use so a broken setting shows instead of a wrong pin.
    const auto pin = parse_hex32(BUILTIN_RELAY_PIN);
    // The pin comes before the key, so when both are unusable the pin's text is the one returned.
    if (!pin) return std::string("gömülü röle pini bozuk");
    const std::string_view key = trim_unicode_space(access_key);
    if (key.empty()) return std::string("Erişim anahtarını gir.");
    return RelayTarget{public_relay_addr(), *pin, std::string(key)};
  }
  const auto pin = parse_hex32(custom_code);
  if (!pin) return std::string("Röle kodu 64 haneli olmalı.");
  return RelayTarget{std::string(custom_addr), *pin, std::string()};
}

}  // namespace vesk
