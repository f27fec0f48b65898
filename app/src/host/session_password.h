#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Argon2id (v19, 19456 KiB, 2 passes, 1 lane, 16-byte random salt) of the
// session password as a PHC string; the empty text when hashing fails.
std::string hash_session_password(std::string_view password);

// Verifies `password` against a PHC string, taking variant, version,
// parameters and salt from it. An unparsable hash (the empty one included)
// matches nothing.
bool session_password_matches(std::string_view password_hash, std::string_view password);

}  // namespace vesk
