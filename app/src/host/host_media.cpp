/*
 * Fills HostMedia with the real functions; nothing is captured, encoded or listed until a caller
 * invokes one.
 */
#include "app/src/host/host_media.h"

#include "hwvideo/src/monitors/monitor_list.h"

namespace vesk {

HostMedia system_host_media() {
  HostMedia media;
  media.make_screen_source = create_desktop_capturer;
  media.make_encoder = create_h264_encoder;
  media.list_monitors = list_monitors;
  media.make_synthesizer = create_input_synthesizer;
  return media;
}

}  // namespace vesk
