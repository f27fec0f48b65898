#pragma once

// Reading the web service's replies: the HTTP status and the JSON body's
// "token". Kept apart from the HTTP client so it can be checked on any bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

struct HttpReply {
  long status = 0;
  std::string body;
};

// The sign-in reply's token. Failures carry the text for the user: wrong
// account (401 or no token), a server error, or the JSON reader's text.
Result<std::string> sign_in_token(const HttpReply& reply);

// A device token the relay can take: 1 to MAX_DEVICE_TOKEN_BYTES visible
// ASCII characters. Otherwise "cihaz anahtarı geçersiz".
inline constexpr std::size_t MAX_DEVICE_TOKEN_BYTES = 4096;
Status check_device_token(std::string_view token);

// The device registration reply's token. Failures carry the text for the
// user: a failed registration, no token, an unusable one, or the JSON
// reader's text.
Result<std::string> device_token(const HttpReply& reply);

}  // namespace vesk
