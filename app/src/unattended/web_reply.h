#pragma once

// Reading the web service's replies: the HTTP status and the JSON body's
// "token". Kept apart from the HTTP client so it can be checked on any bytes.

#include <string>

#include "base/error.h"

namespace vesk {

struct HttpReply {
  long status = 0;
  std::string body;
};

// The sign-in reply's token. Failures carry the text for the user: wrong
// account (401 or no token), a server error, or the JSON reader's text.
Result<std::string> sign_in_token(const HttpReply& reply);

// The device registration reply's token. Failures carry the text for the
// user: a failed registration, no token, or the JSON reader's text.
Result<std::string> device_token(const HttpReply& reply);

}  // namespace vesk
