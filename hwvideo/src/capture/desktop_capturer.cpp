/*
 * Grabs the primary display's picture through desktop duplication and hands it out as tightly
 * packed BGRA pixels in CPU memory. Creation builds a chain of device, output and duplication, and
 * capture() then polls the duplication for one frame at a time. A new picture goes from the
 * acquired GPU texture to a staging texture, which is mapped and copied row by row into the
 * returned frame. The staging texture is kept between calls. When access is lost, output and
 * duplication are rebuilt on the same device and that call yields no picture.
 */
#include "hwvideo/src/capture/desktop_capturer.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <utility>

#include "hwvideo/src/capture/desktop_duplication.h"

namespace vesk {
namespace {

// Output 0 of the device's adapter.
Result<std::unique_ptr<DisplayOutput>> primary_output(GraphicsDevice& device) {
  auto adapter = device.adapter();
  if (!adapter) return std::move(adapter).error().context("GetAdapter");
  // A call can succeed and still hold a null pointer, so the result and the pointer are tested
  // separately before use.
  if (!*adapter) return Error("GetAdapter");
  auto output = (*adapter)->enum_outputs(0);
  if (!output) return std::move(output).error().context("EnumOutputs(0)");
  if (!*output) return Error("EnumOutputs(0)");
  return std::move(output).value();
}

// Releases the acquired frame on every way out of capture().
class FrameRelease {
 public:
  explicit FrameRelease(OutputDuplication& duplication) : duplication_(duplication) {}
  FrameRelease(const FrameRelease&) = delete;
  FrameRelease& operator=(const FrameRelease&) = delete;
  ~FrameRelease() { duplication_.release_frame(); }

 private:
  OutputDuplication& duplication_;
};

// Copies width × 4 bytes per row and sets every pixel's fourth byte to 255:
// the display's fourth byte is padding, not alpha.
void copy_opaque_rows(const MappedTexture& mapped, uint32_t width, uint32_t height, uint8_t* out) {
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) {
    // Source rows may be padded, so the two offsets advance differently: with width 1366 and a
    // row_pitch of 5632, row 2 is read at byte 11264 but written at 10928.
    const uint8_t* src = mapped.data + size_t{y} * mapped.row_pitch;
    uint8_t* dst = out + size_t{y} * row_bytes;
    uint32_t x = 0;
#ifdef __SSE2__
    // x86 is little-endian: byte 3 of each pixel is the top byte of its word.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    // Four pixels per step, with unaligned loads and stores because rows need not start on a
    // 16-byte boundary. A width of 1366 runs 341 steps and leaves two pixels for the loop below.
    for (; x + 4 <= width; x += 4) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t{x} * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t{x} * 4), _mm_or_si128(px, alpha));
    }
#endif
    for (; x < width; ++x) {
      std::memcpy(dst + size_t{x} * 4, src + size_t{x} * 4, 3);
      dst[size_t{x} * 4 + 3] = 255;
    }
  }
}

}  // namespace

DesktopCapturer::DesktopCapturer(std::unique_ptr<GraphicsDevice> device, std::unique_ptr<DisplayOutput> output,
                                 std::unique_ptr<OutputDuplication> duplication)
    : device_(std::move(device)), output_(std::move(output)), duplication_(std::move(duplication)) {}

DesktopCapturer::DesktopCapturer(DesktopCapturer&&) noexcept = default;
DesktopCapturer& DesktopCapturer::operator=(DesktopCapturer&&) noexcept = default;
DesktopCapturer::~DesktopCapturer() = default;

Result<DesktopCapturer> DesktopCapturer::create() {
  auto device = create_graphics_device();
  if (!device) return std::move(device).error().context("D3D11CreateDevice başarısız");
  return create(std::move(device).value());
}

Result<DesktopCapturer> DesktopCapturer::create(std::unique_ptr<GraphicsDevice> device) {
  if (!device) return Error("D3D11 device null");
  VESK_TRY_ASSIGN(auto output, primary_output(*device));
  auto duplication = output->duplicate_output(*device);
  if (!duplication || !*duplication) {
    // error() is read only from a failed result; a successful null gets its own text.
    Error error = duplication ? Error("no duplication") : std::move(duplication).error();
    return std::move(error).context("DuplicateOutput başarısız");
  }
  return DesktopCapturer(std::move(device), std::move(output), std::move(duplication).value());
}

Result<std::optional<CapturedFrame>> DesktopCapturer::capture(uint32_t timeout_ms) {
  auto acquired = duplication_->acquire_next_frame(timeout_ms);
  if (!acquired) return std::move(acquired).error().context("AcquireNextFrame");
  AcquiredFrame& frame = *acquired;

  switch (frame.status) {
    case AcquireStatus::AccessLost: {
      VESK_TRY_ASSIGN(auto output, primary_output(*device_));
      output_ = std::move(output);
      auto duplication = output_->duplicate_output(*device_);
      if (!duplication || !*duplication) {
        Error error = duplication ? Error("no duplication") : std::move(duplication).error();
        return std::move(error).context("DuplicateOutput (recreate)");
      }
      // Replaced only once the new duplication exists, so a failure above leaves the old one in
      // place.
      duplication_ = std::move(duplication).value();
      staging_.reset();
      return std::optional<CapturedFrame>();
    }
    case AcquireStatus::WaitTimeout:
      return std::optional<CapturedFrame>();
    case AcquireStatus::Acquired:
      break;
  }

  // Constructed after the switch because a timeout or lost access leaves no frame to release. From
  // here on, early returns release it too.
  FrameRelease release(*duplication_);
  // A zero present time means only the pointer changed, not the desktop image.
  if (frame.info.last_present_time == 0) return std::optional<CapturedFrame>();
  if (!frame.resource) return Error("desktop resource null");

  const uint32_t width = frame.resource->width();
  const uint32_t height = frame.resource->height();
  // Reallocated only after a reset or a size change, since the copy below needs matching
  // dimensions.
  if (!staging_ || staging_width_ != width || staging_height_ != height) {
    auto staging = device_->create_staging_texture(width, height);
    if (!staging) return std::move(staging).error().context("CreateTexture2D (staging)");
    if (!*staging) return Error("staging null");
    staging_ = std::move(staging).value();
    staging_width_ = width;
    staging_height_ = height;
  }

  if (auto copied = device_->copy_resource(*frame.resource, *staging_); !copied) {
    return std::move(copied).error().context("CopyResource");
  }
  auto mapped = device_->map(*staging_);
  if (!mapped) return std::move(mapped).error().context("Map staging");

  CapturedFrame captured;
  // Widened before multiplying: 32768 × 32768 × 4 is 2^32, which would wrap to 0 in 32 bits.
  captured.bgra.resize(size_t{width} * height * 4);
  copy_opaque_rows(*mapped, width, height, captured.bgra.data());
  captured.width = width;
  captured.height = height;
  captured.cursor = frame.info.pointer;
  // The staging texture must be unmapped before the next call copies into it; the pixels already
  // live in captured.bgra.
  device_->unmap(*staging_);
  return std::optional<CapturedFrame>(std::move(captured));
}

}  // namespace vesk
