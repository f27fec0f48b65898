#pragma once

#include <string>

#include "base/error.h"

namespace vesk {

// Opens `url` in the user's browser with xdg-open, started directly (no
// shell), the URL as its one argument. Does not wait for it.
Status open_url(const std::string& url);

}  // namespace vesk
