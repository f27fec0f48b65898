#include "app/src/viewer/viewer_media.h"

namespace vesk {

ViewerMedia system_viewer_media() { return {create_h264_decoder}; }

}  // namespace vesk
