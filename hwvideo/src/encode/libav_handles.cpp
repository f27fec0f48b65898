/*
 * Turns a libav error code into an `Error` naming the failed call and the reason.
 */
#include "hwvideo/src/encode/libav_handles.h"

#include <fmt/format.h>

namespace vesk::libav {

Error av_error(std::string_view call, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return Error(fmt::format("{}: {}", call, text));
}

}  // namespace vesk::libav
