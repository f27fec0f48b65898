// Web service replies from arbitrary bytes: the first two bytes pick the HTTP
// status, the rest is the body. A token comes only from a reply below 400.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/src/unattended/web_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  vesk::HttpReply reply;
  reply.status = 100 + (data[0] | (data[1] << 8)) % 500;
  reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto sign_in = vesk::sign_in_token(reply);
  const auto device = vesk::device_token(reply);
  if (reply.status >= 400 && (sign_in || device)) std::abort();
  // Below 400 both read the body the same way; a device token must also be
  // one the relay can take.
  const bool usable = sign_in && vesk::check_device_token(*sign_in);
  if (reply.status < 400 && usable != static_cast<bool>(device)) std::abort();
  if (sign_in && device && *sign_in != *device) std::abort();
  return 0;
}
