#pragma once

// Media doubles for session tests: a screen of synthetic BGRA images, an
// encoder that writes Annex B NAL units (SPS + IDR for keyframes), a decoder
// that turns each access unit into one RGBA picture, and a shared journal of
// what they were asked to do.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/src/host/host_media.h"
#include "app/src/host/host_status.h"
#include "app/src/viewer/viewer_media.h"
#include "tests/app/recording_synthesizer.h"

namespace vesk {
// Failures print the status's words rather than its bytes.
inline void PrintTo(const HostStatus& status, std::ostream* os) {
  *os << static_cast<int>(status.kind) << " \"" << status.text << '"';
}
}  // namespace vesk

namespace vesk::test {

// Every call the doubles see, in order, as text lines.
class Journal {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  std::size_t count_prefix(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Scripted answers of the screen; when the script runs out it repeats the last
// image size forever, or, when `still_when_done`, gives nothing new.
struct ScreenScript {
  struct Step {
    enum class Kind { Image, Nothing, Fail } kind = Kind::Image;
    std::uint32_t width = 64;
    std::uint32_t height = 48;
  };
  std::deque<Step> steps;
  std::uint32_t width = 64;   // size once the script has run out
  std::uint32_t height = 48;
  bool still_when_done = false;
  std::atomic<unsigned> captures{0};  // calls so far, for counting in captures rather than time
};

struct MediaDoubles {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<RecordingSynthesizer::Log> input = std::make_shared<RecordingSynthesizer::Log>();
  std::shared_ptr<ScreenScript> screen = std::make_shared<ScreenScript>();
  // The primary one right of the other.
  std::vector<DesktopMonitor> monitors = {{{1, "Ekran 1", 1280, 1024, false}, 0, 0},
                                          {{2, "Ekran 2", 1920, 1080, true}, 1280, 0}};
  // Where the screen reports the pointer, relative to the captured monitor.
  std::optional<PointerPosition> pointer = PointerPosition{32, 12};
  bool screen_fails = false;   // make_screen_source fails
  int encoder_failures = 0;    // make_encoder fails this many times
  int decoder_failures = 0;    // make_decoder fails this many times
  // Decoder: a picture per access unit with this many rows of padding.
  std::uint32_t decoder_padding_rows = 0;
  // Decoder: blocks in decode while this returns false (checked every ms).
  std::function<bool()> decoder_gate;

  HostMedia host_media();
  ViewerMedia viewer_media();
};

// The first byte after the encoder double's NAL header is the frame's index
// in the encoder, so tests can tell frames apart.
std::vector<std::uint8_t> keyframe_bytes(std::uint8_t index);
std::vector<std::uint8_t> delta_bytes(std::uint8_t index);

// Polls `ready` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vesk::test
