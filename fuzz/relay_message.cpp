// Any byte string either decodes or fails cleanly; what decodes re-encodes to
// exactly the bytes it was read from, and its debug form can always be made.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/src/lib/relay_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span input(data, size);
  auto decoded = vesk::decode_relay_message(input);
  if (!decoded) return 0;
  (void)vesk::relay_message_debug(*decoded);
  auto encoded = vesk::encode_relay_message(*decoded);
  if (!encoded) std::abort();  // every decoded value has an encoding
  // Bytes after the message are ignored, so the encoding is a prefix of the input.
  if (encoded->size() > size || !std::equal(encoded->begin(), encoded->end(), input.begin()))
    std::abort();
  return 0;
}
