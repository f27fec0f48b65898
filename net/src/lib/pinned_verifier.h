#pragma once

// The server-certificate check of every connecting side: the end-entity
// certificate must hash to exactly the pinned SHA-256. Chains, names, OCSP and
// dates are not looked at; the handshake signature is still verified by the
// TLS stack over the presented certificate's key.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "net/src/lib/crypto_provider.h"

namespace vesk {

inline constexpr const char* PIN_MISMATCH_TEXT = "sertifika parmak izi (pin) uyuşmuyor — olası MITM";

class PinnedVerifier {
 public:
  PinnedVerifier(std::array<std::uint8_t, 32> pin, std::shared_ptr<const CryptoProvider> provider)
      : pin_(pin), provider_(std::move(provider)) {}

  // SHA-256 over `cert_der` compared in constant time with the pin.
  Status verify_server_certificate(std::span<const std::uint8_t> cert_der) const;

  const std::array<std::uint8_t, 32>& pin() const { return pin_; }
  const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }

  // PinnedVerifier { pin: <hex>, provider: <name> }
  std::string to_string() const;

 private:
  std::array<std::uint8_t, 32> pin_;
  std::shared_ptr<const CryptoProvider> provider_;
};

}  // namespace vesk
