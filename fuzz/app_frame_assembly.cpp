// Reassembly fed a sequence of datagrams. Each record's first byte steers the
// test: its low two bits pick what the decoder queue answers to the next
// frame (taken, full, closed, refused), the rest moves the clock on in 20 ms
// steps; the remaining bytes are the datagram, and a record without any is
// the loop's timer ticking.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/src/protocol/frame_assembly.h"
#include "app/src/protocol/video_datagram.h"
#include "fuzz/records.h"

namespace {

class Sink final : public vesk::AssemblySink {
 public:
  vesk::OfferResult offer_frame(vesk::EncodedFrame frame) override {
    // Nothing reaches the decoder before a keyframe.
    if (taken == 0 && !vesk::contains_keyframe(frame.data)) std::abort();
    ++offered;
    // A frame the queue had no room for is offered again.
    if (answer == vesk::OfferResult::Taken) {
      taken_bytes += frame.data.size();
      ++taken;
    }
    return answer;
  }
  void send_keyframe_request() override { ++keyframe_requests; }

  vesk::OfferResult answer = vesk::OfferResult::Taken;
  std::size_t offered = 0;
  std::size_t taken = 0;
  std::size_t taken_bytes = 0;
  std::size_t keyframe_requests = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Clock = vesk::FrameAssembly::Clock;
  Clock::time_point now{};
  vesk::FrameAssembly assembly(now);
  Sink sink;
  std::size_t fed = 0;
  for (auto record : vesk::fuzz::split_records({data, size})) {
    if (record.empty()) continue;
    const std::uint8_t steer = record[0];
    const auto datagram = record.subspan(1);
    switch (steer & 3) {
      case 1:
        sink.answer = vesk::OfferResult::Full;
        break;
      case 2:
        sink.answer = vesk::OfferResult::Closed;
        break;
      case 3:
        sink.answer = vesk::OfferResult::Refused;
        break;
      default:
        sink.answer = vesk::OfferResult::Taken;
    }
    now += std::chrono::milliseconds(20) * (steer >> 2);
    fed += datagram.size();
    const std::size_t offered_before = sink.offered;
    const bool go_on = datagram.empty() ? assembly.tick(now, sink) : assembly.on_datagram(datagram, now, sink);
    const bool closed = sink.offered > offered_before && sink.answer == vesk::OfferResult::Closed;
    if (go_on == closed) std::abort();  // stops exactly when the queue was found closed
    if (!go_on) break;
    if (assembly.chunks_received() > assembly.chunk_count() && assembly.chunk_count() != 0)
      std::abort();
    if (assembly.held_frames() > vesk::MAX_HELD_FRAMES || assembly.held_bytes() > vesk::FRAME_PAYLOAD_LIMIT)
      std::abort();
  }
  // A frame is made of datagram payloads, so frames never add up to more.
  if (sink.taken_bytes > fed) std::abort();
  return 0;
}
