#include "app/src/protocol/frame_assembly.h"

#include <algorithm>

namespace vesk {

FrameAssembly::FrameAssembly(Clock::time_point loop_start)
    : loop_start_(loop_start), last_keyframe_request_(loop_start - std::chrono::seconds(1)) {}

void FrameAssembly::request_keyframe(Clock::time_point now, AssemblySink& sink) {
  if (now - last_keyframe_request_ <= KEYFRAME_REQUEST_INTERVAL) return;
  sink.send_keyframe_request();
  last_keyframe_request_ = now;
}

void FrameAssembly::remind(Clock::time_point now, AssemblySink& sink) {
  // The first keyframe is on its way at the start: no reminder before the
  // interval has passed from there.
  const Clock::time_point asked = std::max(last_keyframe_request_, loop_start_);
  if (waiting_for_keyframe_ && now - asked >= KEYFRAME_REMINDER_INTERVAL) {
    request_keyframe(now, sink);
  }
}

bool FrameAssembly::on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now,
                                AssemblySink& sink) {
  remind(now, sink);
  const auto header = VideoChunkHeader::parse(datagram);
  if (!header) return true;

  const auto ahead = static_cast<std::int32_t>(header->frame_id - frame_id_);
  if (ahead < 0) return true;
  if (ahead > 0) {
    // A frame is lost when the pending one never completed, or when whole
    // frames were skipped: a one-chunk frame leaves nothing else behind.
    const bool pending_incomplete = chunk_count_ != 0 && chunks_received_ < chunk_count_;
    if (pending_incomplete || ahead > 1) {
      waiting_for_keyframe_ = true;
      request_keyframe(now, sink);
    }
    frame_id_ = header->frame_id;
    chunk_count_ = header->chunk_count;
    chunks_received_ = 0;
    bytes_received_ = 0;
    chunks_.clear();
    slots_ = header->chunk_count;
    arrived_.assign((std::size_t{slots_} + 63) / 64, 0);
  }

  const std::size_t index = header->chunk_index;
  if (index >= slots_ || (arrived_[index / 64] >> (index % 64) & 1u) != 0) return true;
  // No sender cuts longer chunks; holding them would let a host make us keep
  // 65,535 datagrams of any size per frame.
  const std::size_t length = datagram.size() - VIDEO_CHUNK_HEADER_LEN;
  if (length > CHUNK_PAYLOAD_MAX) return true;
  if (bytes_received_ + length > FRAME_PAYLOAD_LIMIT) {
    drop_frame(now, sink);
    return true;
  }
  arrived_[index / 64] |= std::uint64_t{1} << (index % 64);
  chunks_.emplace_back(static_cast<std::uint16_t>(index),
                       std::vector<std::uint8_t>(datagram.begin() + VIDEO_CHUNK_HEADER_LEN, datagram.end()));
  ++chunks_received_;
  bytes_received_ += length;

  if (chunk_count_ == 0 || chunks_received_ != chunk_count_) return true;

  std::sort(chunks_.begin(), chunks_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint8_t> payload;
  payload.reserve(bytes_received_);
  for (const auto& chunk : chunks_) payload.insert(payload.end(), chunk.second.begin(), chunk.second.end());
  chunks_.clear();
  chunks_received_ = 0;
  chunk_count_ = 0;
  return deliver(std::move(payload), now, sink);
}

void FrameAssembly::drop_frame(Clock::time_point now, AssemblySink& sink) {
  chunks_.clear();
  chunks_.shrink_to_fit();
  arrived_.clear();
  slots_ = 0;
  chunks_received_ = 0;
  chunk_count_ = 0;
  bytes_received_ = 0;
  waiting_for_keyframe_ = true;
  request_keyframe(now, sink);
}

bool FrameAssembly::deliver(std::vector<std::uint8_t> payload, Clock::time_point now, AssemblySink& sink) {
  const auto header = VideoFrameHeader::parse(payload);
  if (!header) return true;
  if (waiting_for_keyframe_) {
    if (!contains_keyframe(std::span(payload).subspan(VIDEO_FRAME_HEADER_LEN))) return true;
    waiting_for_keyframe_ = false;
  }
  payload.erase(payload.begin(), payload.begin() + VIDEO_FRAME_HEADER_LEN);
  EncodedFrame frame{std::move(payload), header->width, header->height, header->cursor};
  switch (sink.offer_frame(std::move(frame))) {
    case OfferResult::Taken:
      return true;
    case OfferResult::Full:
      waiting_for_keyframe_ = true;
      request_keyframe(now, sink);
      return true;
    case OfferResult::Closed:
      return false;
  }
  return true;
}

}  // namespace vesk
