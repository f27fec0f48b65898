#pragma once

// A busy desktop for video tests: fine detail over the whole screen, like
// small text, with a band that scrolls and changes every image, so keyframes
// come near 300 KB at 1080p while delta frames stay small.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "hwvideo/src/capture/desktop_capturer.h"

namespace vesk::test {

std::function<Result<std::unique_ptr<DesktopCapturer>>()> detailed_screen(std::uint32_t width,
                                                                          std::uint32_t height);

}  // namespace vesk::test
