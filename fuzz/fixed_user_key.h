#pragma once

// A per-user key with known bytes in a private temporary config home, so the
// settings target and the seed generator seal and open with the same key.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/src/unattended/data_protection.h"

namespace vesk::fuzz {

inline constexpr std::array<std::uint8_t, 32> kFixedUserKey = {
    0x3c, 0x91, 0x0e, 0x5a, 0x77, 0xd2, 0x48, 0x1f, 0xa0, 0x6b, 0xe3, 0x29, 0x54, 0xc8, 0x0d, 0x92,
    0x1e, 0x7f, 0xb6, 0x43, 0x88, 0x05, 0xda, 0x61, 0x9c, 0x37, 0xf0, 0x4e, 0x2b, 0xa5, 0x13, 0xcd};

// Makes a fresh directory, points XDG_CONFIG_HOME at it and writes the key
// where user_key_dir() looks. Returns the directory; aborts on failure.
inline std::filesystem::path install_fixed_user_key() {
  std::string dir = (std::filesystem::temp_directory_path() / "vesk-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  if (::setenv("XDG_CONFIG_HOME", dir.c_str(), 1) != 0) std::abort();
  auto key_dir = user_key_dir();
  if (!key_dir) std::abort();
  std::filesystem::create_directories(*key_dir);
  const auto key_path = *key_dir / USER_KEY_FILE;
  const int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, kFixedUserKey.data(), kFixedUserKey.size()) !=
      static_cast<ssize_t>(kFixedUserKey.size()))
    std::abort();
  ::close(fd);
  return dir;
}

}  // namespace vesk::fuzz
