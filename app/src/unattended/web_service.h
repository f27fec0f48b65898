#pragma once

// The maker's web service, used once at unattended set-up: sign in with the
// account, register this device, receive the device token.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// Signs in at `base_url` (scheme and host, no trailing slash) + "/api/login"
// and registers `device_name` at "/api/device" with the sign-in token as
// bearer. Blocks for both calls. Returns the device token; a failure's
// message is the text for the user. `email` comes trimmed. Nothing is logged:
// tokens and passwords stay out of the log.
Result<std::string> register_device_at(std::string_view base_url, const std::string& email,
                                       const std::string& password, const std::string& device_name);

}  // namespace vesk
