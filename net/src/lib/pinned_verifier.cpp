/*
 * Accepts a server certificate only if the hash of its DER bytes equals the pin held by the
 * verifier.
 */
#include "net/src/lib/pinned_verifier.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

namespace vesk {

Status PinnedVerifier::verify_server_certificate(std::span<const std::uint8_t> cert_der) const {
  std::array<std::uint8_t, 32> digest{};
  // A failed hash is reported as a mismatch, so it never lets a certificate through.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, cert_der.data(), cert_der.size(), digest.data()) != 0) {
    return Error(PIN_MISMATCH_TEXT);
  }
  // Constant time: every byte is looked at whatever the first difference.
  std::uint8_t difference = 0;
  // XOR is nonzero where bytes differ, and OR keeps those bits to the end.
  for (std::size_t i = 0; i < digest.size(); ++i) difference |= digest[i] ^ pin_[i];
  if (difference != 0) return Error(PIN_MISMATCH_TEXT);
  return ok_status();
}

std::string PinnedVerifier::to_string() const {
  std::string hex;
  for (auto b : pin_) hex += fmt::format("{:02x}", b);
  return fmt::format("PinnedVerifier {{ pin: {}, provider: {} }}", hex,
                     provider_ ? provider_->name() : std::string("none"));
}

}  // namespace vesk
