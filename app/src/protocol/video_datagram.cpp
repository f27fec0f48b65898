/*
 * Turns an encoded frame into datagrams, reads their headers back and scans H.264 bytes for
 * keyframes. A frame header and the encoded bytes form one payload, which is then cut into pieces,
 * each behind its own chunk header. Multi-byte fields are little-endian in both headers, and each
 * write_to must emit its fields at the offsets the matching parse reads.
 */
#include "app/src/protocol/video_datagram.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesk {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_f32(std::vector<std::uint8_t>& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

// Bounds are the caller's job: both parse methods compare the size with the header length before
// any read.
std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint32_t>(in[at]) | (static_cast<std::uint32_t>(in[at + 1]) << 8) |
         (static_cast<std::uint32_t>(in[at + 2]) << 16) | (static_cast<std::uint32_t>(in[at + 3]) << 24);
}

float get_f32(std::span<const std::uint8_t> in, std::size_t at) { return std::bit_cast<float>(get_u32(in, at)); }

}  // namespace

std::optional<VideoChunkHeader> VideoChunkHeader::parse(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < VIDEO_CHUNK_HEADER_LEN) return std::nullopt;
  if (datagram[0] != static_cast<std::uint8_t>(DatagramKind::VideoChunk)) return std::nullopt;
  return VideoChunkHeader{get_u32(datagram, 1), get_u16(datagram, 5), get_u16(datagram, 7)};
}

void VideoChunkHeader::write_to(std::vector<std::uint8_t>& out) const {
  out.push_back(static_cast<std::uint8_t>(DatagramKind::VideoChunk));
  put_u32(out, frame_id);
  put_u16(out, chunk_count);
  put_u16(out, chunk_index);
}

std::optional<VideoFrameHeader> VideoFrameHeader::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < VIDEO_FRAME_HEADER_LEN) return std::nullopt;
  VideoFrameHeader header{get_u16(payload, 0), get_u16(payload, 2), std::nullopt};
  // A flag byte other than 1 leaves the cursor empty, though the eight bytes after it still belong
  // to the header.
  if (payload[4] == 1) header.cursor = CursorPos{get_f32(payload, 5), get_f32(payload, 9)};
  return header;
}

void VideoFrameHeader::write_to(std::vector<std::uint8_t>& out) const {
  put_u16(out, width);
  put_u16(out, height);
  if (cursor) {
    out.push_back(1);
    put_f32(out, cursor->first);
    put_f32(out, cursor->second);
  } else {
    // Zeros for the flag and both floats keep the header at 13 bytes without a cursor, so the
    // encoded data starts at a fixed offset.
    out.insert(out.end(), 9, 0);
  }
}

Datagram keyframe_request_datagram() { return {static_cast<std::uint8_t>(DatagramKind::KeyframeRequest)}; }

std::size_t chunk_payload_size(std::optional<std::size_t> max_datagram_size) {
  if (!max_datagram_size) return CHUNK_PAYLOAD_FALLBACK;
  // Below the header length the unsigned subtraction would wrap to a huge room and clamp to the
  // maximum. A limit of 1200 leaves 1191; 1500 leaves 1491, clamped to 1200.
  const std::size_t room = *max_datagram_size >= VIDEO_CHUNK_HEADER_LEN ? *max_datagram_size - VIDEO_CHUNK_HEADER_LEN : 0;
  return std::clamp(room, CHUNK_PAYLOAD_MIN, CHUNK_PAYLOAD_MAX);
}

std::vector<Datagram> fragment_video_frame(std::uint32_t frame_id, const EncodedFrame& frame,
                                           std::size_t payload_size) {
  std::vector<std::uint8_t> payload;
  payload.reserve(VIDEO_FRAME_HEADER_LEN + frame.data.size());
  VideoFrameHeader{static_cast<std::uint16_t>(frame.width), static_cast<std::uint16_t>(frame.height), frame.cursor}
      .write_to(payload);
  payload.insert(payload.end(), frame.data.begin(), frame.data.end());

  const std::size_t piece = std::max<std::size_t>(payload_size, 1);
  // Rounds up: 1300 data bytes make a 1313-byte payload, which at 1200 gives two chunks, of 1200
  // and 113. The frame header keeps the count above zero even when the frame has no data.
  const std::size_t count = (payload.size() + piece - 1) / piece;
  std::vector<Datagram> datagrams;
  datagrams.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * piece;
    const std::size_t end = std::min(begin + piece, payload.size());
    Datagram d;
    d.reserve(VIDEO_CHUNK_HEADER_LEN + (end - begin));
    VideoChunkHeader{frame_id, static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(i)}.write_to(d);
    d.insert(d.end(), payload.begin() + static_cast<std::ptrdiff_t>(begin),
             payload.begin() + static_cast<std::ptrdiff_t>(end));
    datagrams.push_back(std::move(d));
  }
  return datagrams;
}

bool contains_keyframe(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i + 3 < b.size()) {
    // Also finds four-byte start codes: in 00 00 00 01 65 the match comes at i = 1, and 0x65 &
    // 0x1f is 5.
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const unsigned nal_type = b[i + 3] & 0x1f;
      if (nal_type == 5 || nal_type == 7) return true;
      i += 3;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace vesk
