// Any byte string either decodes or fails cleanly; what decodes re-encodes to
// a body that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/src/protocol/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = vesk::decode_message(std::span(data, size));
  if (!decoded) return 0;
  auto encoded = vesk::encode_message(*decoded);
  if (!encoded) std::abort();  // every decoded value has an encoding
  auto again = vesk::decode_message(*encoded);
  if (!again) std::abort();
  // Compare bytes, not values: NaN floats never compare equal.
  auto reencoded = vesk::encode_message(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
