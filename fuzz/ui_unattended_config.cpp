// An unattended settings file of arbitrary bytes, read with a known user key
// so sealed secrets can open. What parses writes back to text that parses to
// the same settings; a load that yields anything other than the defaults came
// from a file that parses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/unattended/data_protection.h"
#include "app/src/unattended/unattended_config.h"
#include "fuzz/fixed_user_key.h"

namespace {

struct Setup {
  Setup() : dir(vesk::fuzz::install_fixed_user_key()), fd(::memfd_create("settings", MFD_CLOEXEC)) {
    auto key_dir = vesk::user_key_dir();
    if (!key_dir || fd < 0) std::abort();
    protector = vesk::user_data_protector(*key_dir);
    // The settings file lives in memory; the reader opens it again by path.
    file = "/proc/self/fd/" + std::to_string(fd);
  }
  ~Setup() {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  int fd;
  std::filesystem::path file;
  std::unique_ptr<vesk::DataProtector> protector;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = vesk::parse_unattended_config(text);
  if (parsed) {
    const auto again = vesk::parse_unattended_config(vesk::unattended_config_json(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
  }

  if (::ftruncate(setup.fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(setup.fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const auto loaded = vesk::load_unattended_config(setup.file, *setup.protector);
  if (!parsed && !(loaded == vesk::UnattendedConfig{})) std::abort();

  // The secret decoding on its own, with the sealed-value prefix in front.
  (void)vesk::unprotect_text(*setup.protector, std::string(vesk::PROTECTED_PREFIX) +
                                                   std::string(text));
  return 0;
}
