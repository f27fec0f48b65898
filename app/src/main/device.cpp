#include "app/src/main/device.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace vesk {
namespace {

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No secure randomness means no safe password; refuse to go on.
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

}  // namespace

std::optional<std::string> read_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string device_name(const EnvReader& env) {
  if (auto name = env("COMPUTERNAME")) return *name;
  if (auto name = env("HOSTNAME")) return *name;
  return "vesk-cihaz";
}

std::string format_session_password(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06u", value % 1000000U);
  return buf;
}

std::string new_session_password() {
  // Rejection sampling keeps the draw uniform: the top partial block of
  // 2^32 would favour small values.
  constexpr std::uint32_t RANGE = 1000000;
  constexpr std::uint32_t LIMIT = UINT32_MAX - UINT32_MAX % RANGE;
  std::uint32_t draw = 0;
  do {
    draw = random_u32();
  } while (draw >= LIMIT);
  return format_session_password(draw % RANGE);
}

}  // namespace vesk
