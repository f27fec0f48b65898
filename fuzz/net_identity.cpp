// Key file bodies and typed device codes from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "net/src/lib/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto identity = vesk::identity_from_bytes(bytes)) {
    // The body re-serialises to a prefix of the input (anything after the key is ignored).
    const auto body = vesk::identity_to_bytes(*identity);
    if (body.size() > size || !std::equal(body.begin(), body.end(), data)) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = vesk::parse_hex32(text)) {
    vesk::Identity id;
    id.fingerprint = *parsed;
    if (vesk::parse_hex32(vesk::fingerprint_hex(id)) != parsed) std::abort();
  }
  return 0;
}
