#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/src/protocol/encoded_frame.h"

namespace vesk {

// First byte of every session datagram.
enum class DatagramKind : std::uint8_t { VideoChunk = 0, KeyframeRequest = 1 };

inline constexpr std::size_t VIDEO_CHUNK_HEADER_LEN = 9;
inline constexpr std::size_t VIDEO_FRAME_HEADER_LEN = 13;

inline constexpr std::size_t CHUNK_PAYLOAD_MIN = 400;
inline constexpr std::size_t CHUNK_PAYLOAD_MAX = 1200;
inline constexpr std::size_t CHUNK_PAYLOAD_FALLBACK = 1091;

using Datagram = std::vector<std::uint8_t>;

// Header of a VideoChunk datagram: kind byte, then these fields little-endian.
struct VideoChunkHeader {
  std::uint32_t frame_id = 0;
  std::uint16_t chunk_count = 0;
  std::uint16_t chunk_index = 0;

  // None when the datagram is too short or is not a video chunk.
  static std::optional<VideoChunkHeader> parse(std::span<const std::uint8_t> datagram);
  void write_to(std::vector<std::uint8_t>& out) const;

  bool operator==(const VideoChunkHeader&) const = default;
};

// Header of a reassembled frame payload, in front of the H.264 bytes.
struct VideoFrameHeader {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<CursorPos> cursor;

  // None when the payload is shorter than the header.
  static std::optional<VideoFrameHeader> parse(std::span<const std::uint8_t> payload);
  void write_to(std::vector<std::uint8_t>& out) const;
};

// The one-byte datagram a viewer sends to ask for a keyframe.
Datagram keyframe_request_datagram();

// Chunk payload size from the connection's maximum datagram size (none when
// the peer takes no datagrams); fixed for the life of a video sender.
std::size_t chunk_payload_size(std::optional<std::size_t> max_datagram_size);

// Cuts one frame into its datagrams, in chunk order. A payload size of 0
// counts as 1. Count and index keep their low 16 bits only.
std::vector<Datagram> fragment_video_frame(std::uint32_t frame_id, const EncodedFrame& frame,
                                           std::size_t payload_size);

// True when an Annex B start code is followed by an IDR slice (5) or an SPS (7).
bool contains_keyframe(std::span<const std::uint8_t> h264);

}  // namespace vesk
