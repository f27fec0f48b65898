#include "audit/src/record_hash.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>

namespace vesk {
namespace {

void append_le64(std::uint64_t value, std::string& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

AuditHash record_hash(const AuditHash& prev_hash, std::uint64_t seq, std::uint64_t ts_millis,
                      std::string_view event_json) {
  std::string input;
  input.reserve(prev_hash.size() + 16 + event_json.size());
  input.append(reinterpret_cast<const char*>(prev_hash.data()), prev_hash.size());
  append_le64(seq, input);
  append_le64(ts_millis, input);
  input.append(event_json);

  AuditHash digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), digest.data()) < 0) {
    // SHA-256 is always present in GnuTLS; a failure here means a broken library,
    // and a trail hashed with garbage must never be written.
    std::fputs("vesk: SHA-256 unavailable in GnuTLS\n", stderr);
    std::abort();
  }
  return digest;
}

std::string hash_hex(const AuditHash& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(hash.size() * 2);
  for (const std::uint8_t byte : hash) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

}  // namespace vesk
