/*
 * Binds each media slot to a platform function without calling it, so building a table captures,
 * encodes or decodes nothing until a slot is invoked.
 */
#include "app/src/net/media.h"
#include "hwvideo/src/monitors/monitor_list.h"

namespace vesk {

HostMedia system_host_media() {
  HostMedia media;
  media.make_screen_source = create_desktop_capturer;
  media.make_pointer_reader = create_pointer_reader;
  media.make_encoder = create_h264_encoder;
  media.list_monitors = list_monitors;
  media.make_synthesizer = create_input_synthesizer;
  return media;
}

ViewerMedia system_viewer_media() { return {create_h264_decoder}; }

}  // namespace vesk
