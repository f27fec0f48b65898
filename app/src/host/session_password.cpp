/*
 * Turns a session password into a salted Argon2 string and checks passwords against one that can
 * be swapped while checks run. A failed salt draw or hash yields empty text, which has no variant
 * prefix and so matches no password. The holder keeps the hash beside a generation number, raised
 * on each replacement, by which a check notices that its hash was swapped.
 */
#include "app/src/host/session_password.h"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <span>
#include <cstdint>
#include <optional>

namespace vesk {
namespace {

constexpr std::uint32_t ITERATIONS = 2;
constexpr std::uint32_t MEMORY_KIB = 19456;
constexpr std::uint32_t LANES = 1;
constexpr std::size_t SALT_LEN = 16;
constexpr std::size_t HASH_LEN = 32;

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than asked or be interrupted by a signal, so each pass asks only for
    // the rest.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<argon2_type> phc_variant(std::string_view phc) {
  // The closing `$` keeps `$argon2i$` from matching an `$argon2id$` string, so the order of these
  // tests does not matter.
  if (phc.starts_with("$argon2id$")) return Argon2_id;
  if (phc.starts_with("$argon2i$")) return Argon2_i;
  if (phc.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

}  // namespace

std::string hash_session_password(std::string_view password) {
  std::array<std::uint8_t, SALT_LEN> salt{};
  if (!fill_random(salt)) return {};
  const std::size_t encoded_len =
      argon2_encodedlen(ITERATIONS, MEMORY_KIB, LANES, SALT_LEN, HASH_LEN, Argon2_id);
  std::string encoded(encoded_len, '\0');
  const int rc = argon2_hash(ITERATIONS, MEMORY_KIB, LANES, password.data(), password.size(), salt.data(),
                             salt.size(), nullptr, HASH_LEN, encoded.data(), encoded.size(), Argon2_id,
                             ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return {};
  // The encoded length counts the terminating NUL, which must not stay in the returned string.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool session_password_matches(std::string_view password_hash, std::string_view password) {
  const auto variant = phc_variant(password_hash);
  if (!variant) return false;
  // argon2_verify wants a terminated string.
  const std::string phc(password_hash);
  return argon2_verify(phc.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}


SessionPasswordHash::SessionPasswordHash(std::string phc)
    : state_(std::make_shared<Guarded<State>>(State{std::move(phc), 0})) {}

bool SessionPasswordHash::matches(std::string_view password) const {
  // A check that ran while the hash was replaced says nothing about the new
  // one: it runs again.
  for (;;) {
    // Works on a copy, so the slow Argon2 run happens outside `with`.
    const State seen = state_->get();
    const bool ok = session_password_matches(seen.phc, password);
    // If `replace` moved the generation from 3 to 4 meanwhile, `ok` is dropped and the new hash is
    // checked.
    if (state_->with([&](const State& now) { return now.generation == seen.generation; })) return ok;
  }
}

void SessionPasswordHash::replace(std::string phc) {
  state_->with([&](State& s) {
    s.phc = std::move(phc);
    ++s.generation;
  });
}

std::string SessionPasswordHash::current() const { return state_->get().phc; }

}  // namespace vesk
