#include "app/src/protocol/frame_assembly.h"

#include <algorithm>

namespace vesk {

std::chrono::milliseconds repair_wait(std::chrono::nanoseconds smoothed_rtt) {
  using std::chrono::milliseconds;
  // Bounded before the arithmetic: the answer is capped far below anyway.
  const auto rtt = std::clamp<std::chrono::nanoseconds>(smoothed_rtt, {}, std::chrono::seconds(1));
  const auto wait = std::chrono::duration_cast<milliseconds>(2 * rtt) + milliseconds(100);
  return std::clamp(wait, milliseconds(100), milliseconds(500));
}

FrameAssembly::FrameAssembly(Clock::time_point loop_start)
    : repair_wait_(repair_wait(std::chrono::nanoseconds(0))),
      loop_start_(loop_start),
      last_keyframe_request_(loop_start - std::chrono::seconds(1)) {}

std::uint16_t FrameAssembly::chunk_count() const {
  const HeldFrame& f = slot(newest_);
  return newest_ != settled_ && f.state == Held::Gathering ? f.chunk_count : 0;
}

std::uint16_t FrameAssembly::chunks_received() const {
  const HeldFrame& f = slot(newest_);
  return newest_ != settled_ && f.state == Held::Gathering ? f.chunks_received : 0;
}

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

bool FrameAssembly::tick(Clock::time_point now, AssemblySink& sink) {
  if (!release(now, sink)) return false;
  remind(now, sink);
  return true;
}

bool FrameAssembly::on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now,
                                AssemblySink& sink) {
  // A chunk that comes after its frame's wait has passed is too late.
  if (!release(now, sink)) return false;
  remind(now, sink);
  const auto header = VideoChunkHeader::parse(datagram);
  if (!header || !gather(*header, datagram, now, sink)) return true;
  return release(now, sink);
}

bool FrameAssembly::gather(const VideoChunkHeader& header, std::span<const std::uint8_t> datagram,
                           Clock::time_point now, AssemblySink& sink) {
  const std::uint32_t id = header.frame_id;
  // Delivered or given up already: a late copy.
  if (static_cast<std::int32_t>(id - settled_) <= 0) return false;
  const bool opened = static_cast<std::int32_t>(id - newest_) > 0;
  if (opened) open(id, now, sink);

  HeldFrame& f = slot(id);
  if (f.state == Held::Unseen) {
    // The count of later chunks of the frame is not looked at.
    f.chunk_count = header.chunk_count;
    if (f.chunk_count == 0) {
      f.state = Held::Void;
      return true;
    }
    f.state = Held::Gathering;
    f.arrived.assign((std::size_t{f.chunk_count} + 63) / 64, 0);
  }
  if (f.state != Held::Gathering) return opened;

  const std::size_t index = header.chunk_index;
  if (index >= f.chunk_count || (f.arrived[index / 64] >> (index % 64) & 1u) != 0) return opened;
  // No sender cuts longer chunks; holding them would let a host make us keep
  // 65,535 datagrams of any size per frame.
  const std::size_t length = datagram.size() - VIDEO_CHUNK_HEADER_LEN;
  if (length > CHUNK_PAYLOAD_MAX) return opened;
  if (held_bytes_ + length > FRAME_PAYLOAD_LIMIT) {
    forget(f);
    f.state = Held::Lost;
    lose(now, sink);
    return true;
  }
  f.arrived[index / 64] |= std::uint64_t{1} << (index % 64);
  f.chunks.emplace_back(static_cast<std::uint16_t>(index),
                        std::vector<std::uint8_t>(datagram.begin() + VIDEO_CHUNK_HEADER_LEN, datagram.end()));
  ++f.chunks_received;
  f.bytes += length;
  held_bytes_ += length;
  if (f.chunks_received != f.chunk_count) return opened;
  complete(id, f);
  return true;
}

void FrameAssembly::open(std::uint32_t id, Clock::time_point now, AssemblySink& sink) {
  // The gap is evident from here: every frame still held starts its wait.
  for (std::uint32_t k = settled_ + 1; k != newest_ + 1; ++k) {
    HeldFrame& f = slot(k);
    if (!f.overtaken) f.overtaken = now;
  }
  if (id - settled_ > MAX_HELD_FRAMES) {
    // Further ahead than the window holds: what no longer fits is lost, ids
    // never seen included.
    const std::uint32_t kept_after = id - MAX_HELD_FRAMES;
    bool lost = static_cast<std::int32_t>(kept_after - newest_) > 0;
    const std::uint32_t out = std::min(kept_after - settled_, newest_ - settled_);
    for (std::uint32_t k = 1; k <= out; ++k) {
      const Held state = slot(settled_ + k).state;
      if (state != Held::Void && state != Held::Lost) lost = true;
    }
    settle_through(kept_after);
    if (lost) lose(now, sink);
  }
  // Ids skipped on the way may still come, resent.
  for (std::uint32_t k = newest_ + 1; k != id; ++k) {
    HeldFrame& f = slot(k);
    forget(f);
    f.overtaken = now;
  }
  forget(slot(id));
  newest_ = id;
}

void FrameAssembly::complete(std::uint32_t id, HeldFrame& f) {
  std::sort(f.chunks.begin(), f.chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint8_t> payload;
  payload.reserve(f.bytes);
  for (const auto& chunk : f.chunks) payload.insert(payload.end(), chunk.second.begin(), chunk.second.end());
  f.chunks = {};
  f.arrived = {};
  const auto header = VideoFrameHeader::parse(payload);
  if (!header) {
    held_bytes_ -= f.bytes;
    f.bytes = 0;
    f.state = Held::Void;
    return;
  }
  payload.erase(payload.begin(), payload.begin() + VIDEO_FRAME_HEADER_LEN);
  f.frame = EncodedFrame{std::move(payload), header->width, header->height, header->cursor};
  f.state = Held::Complete;
  // A keyframe needs none of the frames before it: those still held go
  // without counting as lost.
  if (id != settled_ + 1 && contains_keyframe(f.frame.data)) settle_through(id - 1);
}

bool FrameAssembly::release(Clock::time_point now, AssemblySink& sink) {
  while (newest_ != settled_) {
    const std::uint32_t id = settled_ + 1;
    HeldFrame& f = slot(id);
    switch (f.state) {
      case Held::Void:
      case Held::Lost:
        break;
      case Held::Unseen:
      case Held::Gathering:
        if (!f.overtaken || now - *f.overtaken < repair_wait_) return true;
        lose(now, sink);
        break;
      case Held::Complete:
        if (waiting_for_keyframe_) {
          // Dropped without a request: the loss that started the wait asked.
          if (!contains_keyframe(f.frame.data)) break;
          waiting_for_keyframe_ = false;
        }
        // A copy: a full queue leaves the frame here for the next try.
        switch (sink.offer_frame(f.frame)) {
          case OfferResult::Taken:
            break;
          case OfferResult::Full:
            if (!f.refused) f.refused = now;
            if (now - *f.refused < repair_wait_) return true;
            lose(now, sink);
            break;
          case OfferResult::Refused:
            lose(now, sink);
            break;
          case OfferResult::Closed:
            return false;
        }
        break;
    }
    settle_through(id);
  }
  return true;
}

void FrameAssembly::settle_through(std::uint32_t id) {
  // Only ids in the window hold anything.
  const std::uint32_t held = std::min(id - settled_, newest_ - settled_);
  for (std::uint32_t k = 1; k <= held; ++k) forget(slot(settled_ + k));
  settled_ = id;
  if (static_cast<std::int32_t>(newest_ - settled_) < 0) newest_ = settled_;
}

void FrameAssembly::forget(HeldFrame& f) {
  held_bytes_ -= f.bytes;
  f = HeldFrame{};
}

void FrameAssembly::lose(Clock::time_point now, AssemblySink& sink) {
  waiting_for_keyframe_ = true;
  request_keyframe(now, sink);
}

}  // namespace vesk
