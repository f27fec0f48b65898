/*
 * Supplies a factory that makes a new H.264 decoder for the given size at each call.
 */
#include "app/src/viewer/viewer_media.h"

namespace vesk {

ViewerMedia system_viewer_media() {
  return {[](std::uint32_t width, std::uint32_t height) { return create_h264_decoder(width, height); }};
}

}  // namespace vesk
