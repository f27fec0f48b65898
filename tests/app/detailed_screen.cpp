/*
 * Produces a synthetic desktop whose images are the same on every run. The constructor paints a
 * detailed background once; each capture() copies it, draws a moving band over the copy and
 * advances the turn counter that places and colours the next band. Every capture returns an image,
 * so this screen never reports that nothing changed.
 */
#include "tests/app/detailed_screen.h"

#include <optional>
#include <vector>

namespace vesk::test {
namespace {

class DetailedScreen final : public DesktopCapturer {
 public:
  DetailedScreen(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    background_.resize(std::size_t{width} * height * 4);
    std::uint32_t noise = 7;
    // Dark marks on light ground in 2 x 2 cells, like small text.
    for (std::uint32_t y = 0; y < height; y += 2) {
      for (std::uint32_t x = 0; x < width; x += 2) {
        // A fixed seed and unsigned wraparound make the pattern repeatable.
        noise = noise * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, and values below 5 make a dark cell: about 5 in 16, with
        // a shade from 0 to 63.
        const std::uint8_t v = (noise >> 28) < 5 ? static_cast<std::uint8_t>(noise >> 20) / 4 : 235;
        for (std::uint32_t dy = 0; dy < 2 && y + dy < height; ++dy) {
          for (std::uint32_t dx = 0; dx < 2 && x + dx < width; ++dx) {
            std::uint8_t* px = &background_[(std::size_t{y + dy} * width + x + dx) * 4];
            px[0] = v;
            px[1] = static_cast<std::uint8_t>(v + (x >> 6));
            px[2] = static_cast<std::uint8_t>(v + (y >> 6));
            px[3] = 255;
          }
        }
      }
    }
  }
  Result<std::optional<CapturedFrame>> capture(std::uint32_t) override {
    CapturedFrame frame;
    frame.width = width_;
    frame.height = height_;
    frame.bgra = background_;
    // A band a sixth of the screen high that scrolls down and changes colour.
    const std::uint32_t band = height_ / 6;
    // The modulus keeps the band inside the image, and needs a height above zero. At 1080 rows the
    // band is 180 high and top wraps at 900: turn 99 starts at row 891, turn 100 at row 0 again.
    const std::uint32_t top = (turn_ * 9) % (height_ - band);
    for (std::uint32_t y = top; y < top + band; ++y) {
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint8_t* px = &frame.bgra[(std::size_t{y} * width_ + x) * 4];
        px[0] = static_cast<std::uint8_t>((x + turn_ * 5) / 4 * 8);
        px[1] = static_cast<std::uint8_t>(y * 2 + turn_ * 3);
        px[2] = static_cast<std::uint8_t>(turn_ * 11);
      }
    }
    ++turn_;
    return std::optional<CapturedFrame>(std::move(frame));
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> background_;
  std::uint32_t turn_ = 0;
};

}  // namespace

std::function<Result<std::unique_ptr<DesktopCapturer>>()> detailed_screen(std::uint32_t width,
                                                                          std::uint32_t height) {
  // Each call builds its own screen, starting from turn 0.
  return [width, height]() -> Result<std::unique_ptr<DesktopCapturer>> {
    return std::unique_ptr<DesktopCapturer>(std::make_unique<DetailedScreen>(width, height));
  };
}

}  // namespace vesk::test
