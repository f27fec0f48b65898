#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace vesk {

// Argon2id (v19, 19456 KiB, 2 passes, 1 lane, 16-byte random salt) of the
// session password as a PHC string; the empty text when hashing fails.
std::string hash_session_password(std::string_view password);

// Verifies `password` against a PHC string, taking variant, version,
// parameters and salt from it. An unparsable hash (the empty one included)
// matches nothing.
bool session_password_matches(std::string_view password_hash, std::string_view password);


// The hash a running host checks passwords against. Copies share it, so the
// window can hand a renewed password to a host that already runs: from the
// moment `replace` returns, only the new password matches.
class SessionPasswordHash {
 public:
  // A fixed hash (PHC string, possibly empty) until replaced.
  SessionPasswordHash(std::string phc = {});  // NOLINT: implicit, a hash is one

  bool matches(std::string_view password) const;
  void replace(std::string phc);
  std::string current() const;

 private:
  struct State {
    std::string phc;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<Guarded<State>> state_;
};

}  // namespace vesk
