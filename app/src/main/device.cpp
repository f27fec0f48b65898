#include "app/src/main/device.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>


namespace vesk {
namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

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
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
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
