#pragma once

// The device's self-signed certificate, its key file and the device code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

inline constexpr const char* IDENTITY_FILE = "vesk-identity.key";
// How the error of a key file that is there but not the user's alone begins
// (another owner, writable by group or others, a link; the reason follows in
// brackets): it is never used and never replaced.
inline constexpr const char* IDENTITY_FILE_REFUSED = "kimlik dosyası reddedildi";

using Fingerprint = std::array<std::uint8_t, 32>;

struct Identity {
  std::vector<std::uint8_t> private_key;  // PKCS#8 DER
  std::vector<std::uint8_t> cert;         // X.509 DER, self-signed
  Fingerprint fingerprint{};              // SHA-256 of `cert`; derived, never stored

  bool operator==(const Identity&) const = default;
};

// SHA-256 of the certificate bytes exactly as given.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> cert);

// A new ECDSA P-256 key and a self-signed certificate over it with the single
// subject alternative name DNS "vesk".
Result<Identity> generate_identity();

// Key file body: u32 big-endian length + certificate, u32 big-endian length + key.
std::vector<std::uint8_t> identity_to_bytes(const Identity& identity);

// Parses a key file body; the contents are taken as they are, bytes after the
// key chunk are ignored.
Result<Identity> identity_from_bytes(std::span<const std::uint8_t> body);

// The next length-prefixed chunk at `pos`, which moves past it.
Result<std::span<const std::uint8_t>> read_chunk(std::span<const std::uint8_t> body,
                                                 std::size_t& pos);

// The identity in IDENTITY_FILE of the working directory, created only when
// there is no file at the name. Errors: "kimlik dosyası reddedildi (...)" (not
// the user's alone), "kimlik dosyası okunamadı", "kimlik dosyası yazılamadı", the
// parse errors.
Result<Identity> load_or_create_identity();
// Same at an explicit key file path.
Result<Identity> load_or_create_identity(const std::filesystem::path& key_file);

// The device code of the working directory's identity, or "" when it cannot be
// loaded or created.
std::string load_device_code();
std::string load_device_code(const std::filesystem::path& key_file);

// 64 lowercase hex digits of the fingerprint.
std::string fingerprint_hex(const Identity& identity);
std::string fingerprint_hex(const Fingerprint& fingerprint);

Identity copy_identity(const Identity& identity);

// A typed device code or pin: exactly 64 hex digits in either case, Unicode
// white space around them ignored.
std::optional<Fingerprint> parse_hex32(std::string_view text);

}  // namespace vesk
