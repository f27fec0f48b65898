/*
 * Replaces screen capture, H.264 coding and input injection with small scripted versions, so a
 * session can run without a display or a codec. `MediaDoubles` hands out factories, and the
 * encoders and decoders they make write what they are asked to do into a shared `Journal` that
 * tests can read from another thread. A picture's index travels in the encoded bytes and comes out
 * as the fill of the decoded picture, which ties the two ends together.
 */
#include "tests/app/session_doubles.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace vesk::test {

void Journal::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Journal::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Journal::contains(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::size_t Journal::count_prefix(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The index is the sixth byte here and in `delta_bytes`, which is where `PictureDecoder` looks for
// it in either kind of frame.
std::vector<std::uint8_t> keyframe_bytes(std::uint8_t index) {
  return {0, 0, 0, 1, 0x67, index, 0, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x65, index, 2, 3};
}

std::vector<std::uint8_t> delta_bytes(std::uint8_t index) { return {0, 0, 0, 1, 0x41, index, 4, 5}; }

// Polls about every 2 ms. The condition is tested before the clock, so it is evaluated at least
// once even with a zero limit, and one that became true during the last sleep still counts.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

class ScriptedScreen final : public DesktopCapturer {
 public:
  ScriptedScreen(std::shared_ptr<ScreenScript> script, std::optional<PointerPosition> pointer,
                 std::shared_ptr<Journal> journal)
      : script_(std::move(script)), pointer_(pointer), journal_(std::move(journal)) {}

  Result<std::optional<CapturedFrame>> capture(std::uint32_t timeout_ms) override {
    ++script_->captures;
    // With no steps left the screen either stays still or goes on giving pictures of the script's
    // size, so a script need not cover the whole session.
    const auto done = script_->still_when_done ? ScreenScript::Step::Kind::Nothing
                                               : ScreenScript::Step::Kind::Image;
    ScreenScript::Step step{done, script_->width, script_->height};
    if (!script_->steps.empty()) {
      step = script_->steps.front();
      script_->steps.pop_front();
    }
    switch (step.kind) {
      case ScreenScript::Step::Kind::Fail:
        return Error("xcb_shm_get_image");
      case ScreenScript::Step::Kind::Nothing:
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return std::optional<CapturedFrame>();
      case ScreenScript::Step::Kind::Image:
        break;
    }
    CapturedFrame frame;
    frame.width = step.width;
    frame.height = step.height;
    // Four bytes a pixel, so 64 × 48 gives 12,288 bytes. The cast comes first to keep the product
    // from being computed in 32 bits.
    frame.bgra.assign(static_cast<std::size_t>(step.width) * step.height * 4, 0x7f);
    frame.cursor = pointer_;
    return std::optional<CapturedFrame>(std::move(frame));
  }

 private:
  std::shared_ptr<ScreenScript> script_;
  std::optional<PointerPosition> pointer_;
  std::shared_ptr<Journal> journal_;
};

class AnnexBEncoder final : public H264Encoder {
 public:
  AnnexBEncoder(std::uint32_t w, std::uint32_t h, std::shared_ptr<Journal> journal)
      : width_(w), height_(h), journal_(std::move(journal)) {}

  Status set_bitrate(std::uint32_t bitrate) override {
    journal_->add(fmt::format("set_bitrate {}", bitrate));
    return ok_status();
  }
  Status force_keyframe() override {
    journal_->add("force_keyframe");
    keyframe_next_ = true;
    return ok_status();
  }
  Result<std::vector<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> bgra) override {
    if (bgra.size() < static_cast<std::size_t>(width_) * height_ * 4) return Error("kısa resim");
    // Cut to one byte to fit in the frame, so the 257th picture has index 0 again.
    const auto index = static_cast<std::uint8_t>(frames_++);
    journal_->add(fmt::format("encode {} {}x{}", index, width_, height_));
    if (keyframe_next_) {
      keyframe_next_ = false;
      // Two packets, to be joined by the capture thread.
      auto bytes = keyframe_bytes(index);
      // The 19 bytes are split into 10 and 9. The tail has to be copied before `resize` cuts it
      // off.
      std::vector<std::uint8_t> second(bytes.begin() + 10, bytes.end());
      bytes.resize(10);
      return std::vector<std::vector<std::uint8_t>>{bytes, second};
    }
    return std::vector<std::vector<std::uint8_t>>{delta_bytes(index)};
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<Journal> journal_;
  unsigned frames_ = 0;
  bool keyframe_next_ = true;
};

class PictureDecoder final : public H264Decoder {
 public:
  PictureDecoder(std::uint32_t w, std::uint32_t h, const MediaDoubles& doubles)
      : width_(w), height_(h), padding_(doubles.decoder_padding_rows), gate_(doubles.decoder_gate),
        journal_(doubles.journal) {}

  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> au) override {
    // A test can hold decoding here. The gate is asked again after each millisecond, and the call
    // does not return until it opens.
    if (gate_) {
      while (!gate_()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    journal_->add(fmt::format("decode {} bytes, nal {:#x} index {}", au.size(), au.size() > 4 ? au[4] : 0,
                              au.size() > 5 ? au[5] : 0));
    if (au.empty()) return std::vector<DecodedFrame>{};
    DecodedFrame picture;
    picture.width = width_;
    picture.height = height_ + padding_;
    picture.rgba.assign(static_cast<std::size_t>(picture.width) * picture.height * 4, au.size() > 5 ? au[5] : 0);
    return std::vector<DecodedFrame>{std::move(picture)};
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t padding_;
  std::function<bool()> gate_;
  std::shared_ptr<Journal> journal_;
};

}  // namespace

HostMedia MediaDoubles::host_media() {
  HostMedia media;
  // Locals are captured instead of `this`, so the factories do not depend on the `MediaDoubles`
  // object staying alive. The screen script is shared, not copied: a second session goes on where
  // the first left it.
  auto journal = this->journal;
  auto screen = this->screen;
  const bool fails = screen_fails;
  const auto pointer_at = pointer;
  media.make_screen_source = [journal, screen, fails,
                              pointer_at]() -> Result<std::unique_ptr<DesktopCapturer>> {
    if (fails) return Error("X11 ekran yakalama başlatılamadı");
    return std::unique_ptr<DesktopCapturer>(
        std::make_unique<ScriptedScreen>(screen, pointer_at, journal));
  };
  auto failures = std::make_shared<std::atomic<int>>(encoder_failures);
  media.make_encoder = [journal, failures](std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                           std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
    journal->add(fmt::format("make_encoder {}x{} {} {}", w, h, fps, bitrate));
    // `fetch_sub` gives the value before the subtraction: with 2 failures set, the first two calls
    // see 2 and 1 and fail, the third sees 0 and succeeds. Copies of the factory share the
    // counter.
    if (failures->fetch_sub(1) > 0) return Error("libx264 açılamadı");
    return std::unique_ptr<H264Encoder>(std::make_unique<AnnexBEncoder>(w, h, journal));
  };
  auto monitors = this->monitors;
  media.list_monitors = [monitors]() -> Result<std::vector<DesktopMonitor>> { return monitors; };
  auto input = this->input;
  media.make_synthesizer = [input]() -> Result<std::unique_ptr<InputSynthesizer>> {
    return std::unique_ptr<InputSynthesizer>(std::make_unique<RecordingSynthesizer>(input));
  };
  return media;
}

ViewerMedia MediaDoubles::viewer_media() {
  auto failures = std::make_shared<std::atomic<int>>(decoder_failures);
  // Plain settings such as the padding rows are fixed by this copy, so changing them later does
  // not reach media already handed out.
  MediaDoubles copy = *this;
  return {[failures, copy](std::uint32_t w, std::uint32_t h) -> Result<std::unique_ptr<H264Decoder>> {
    copy.journal->add(fmt::format("make_decoder {}x{}", w, h));
    if (failures->fetch_sub(1) > 0) return Error("libavcodec H.264 çözücüsü açılamadı");
    return std::unique_ptr<H264Decoder>(std::make_unique<PictureDecoder>(w, h, copy));
  }};
}

}  // namespace vesk::test
