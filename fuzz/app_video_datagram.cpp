// Datagram and frame headers from arbitrary bytes: what parses writes back to
// the bytes it came from, and the keyframe scan agrees with a plain search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "app/src/protocol/video_datagram.h"

namespace {

bool naive_contains_keyframe(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const unsigned type = b[i + 3] & 0x1f;
      if (type == 5 || type == 7) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  if (auto chunk = vesk::VideoChunkHeader::parse(in)) {
    std::vector<std::uint8_t> out;
    chunk->write_to(out);
    if (out.size() != vesk::VIDEO_CHUNK_HEADER_LEN ||
        std::memcmp(out.data(), data, out.size()) != 0)
      std::abort();
  } else if (size >= vesk::VIDEO_CHUNK_HEADER_LEN && data[0] == 0) {
    std::abort();  // a long enough video chunk always parses
  }

  if (auto frame = vesk::VideoFrameHeader::parse(in)) {
    std::vector<std::uint8_t> out;
    frame->write_to(out);
    if (out.size() != vesk::VIDEO_FRAME_HEADER_LEN) std::abort();
    // Width, height and (with a cursor) its position come back bit for bit.
    const std::size_t same = frame->cursor ? out.size() : 4;
    if (std::memcmp(out.data(), data, same) != 0) std::abort();
    if (frame->cursor.has_value() != (data[4] == 1)) std::abort();
  }

  if (vesk::contains_keyframe(in) != naive_contains_keyframe(in)) std::abort();
  return 0;
}
