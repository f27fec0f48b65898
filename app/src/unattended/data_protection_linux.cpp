#include "app/src/unattended/data_protection.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>

#include "app/src/unattended/user_config_dir.h"
#include "base/file_io.h"
#include "base/own_file.h"
#include "base/unique_fd.h"

namespace vesk {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Binds sealed bytes to this use, so they cannot pass for another format's.
constexpr std::string_view ASSOCIATED = "vesk user data v1";

using Key = std::array<std::uint8_t, KEY_BYTES>;

Error errno_error(int err) { return Error(std::system_category().message(err)); }
Error gnutls_error(int rc) { return Error(gnutls_strerror(rc)); }

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key bytes{};
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder() { gnutls_memset(bytes.data(), 0, bytes.size()); }
};

Status read_exactly(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) return Error("kısa anahtar dosyası");
    got += static_cast<std::size_t>(n);
  }
  return ok_status();
}

enum class KeyFile { Read, Missing };

// Reads an existing key. Refuses a symlink, anything but a regular file, a
// file of another owner or one that others may read. An empty file is what
// a crash while an older version wrote the key left: no key, so a new one
// takes its place.
Result<KeyFile> read_key(const std::filesystem::path& path, Key& key) {
  // O_NONBLOCK: a FIFO put in the key's place cannot hang the window.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd && errno == ENOENT) return KeyFile::Missing;
  if (!fd && errno == ELOOP) return Error(std::string(OWN_FILE_LINK));
  if (!fd) return errno_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (auto why = not_own_file_reason(st, {.secret = true})) return Error(std::string(*why));
  if (st.st_size == 0) return KeyFile::Missing;
  if (st.st_size != static_cast<off_t>(KEY_BYTES)) return Error("anahtar boyu yanlış");
  VESK_TRY(read_exactly(fd.get(), key));
  return KeyFile::Read;
}

// Makes the directory (and missing parents) for the current user only.
Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return Error(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno);
  return ok_status();
}

// Takes an empty key file out of the way. It is moved aside first, so a
// whole key another process put at the name meanwhile is seen and put back
// instead of removed.
Status drop_empty_key(const std::filesystem::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return errno == ENOENT ? ok_status() : errno_error(errno);
  if (!S_ISREG(seen.st_mode) || seen.st_size != 0) return ok_status();
  std::string aside = path.string() + ".empty.XXXXXX";
  UniqueFd placeholder(::mkostemp(aside.data(), O_CLOEXEC));
  if (!placeholder) return errno_error(errno);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return err == ENOENT ? ok_status() : errno_error(err);
  }
  struct stat moved {};
  const bool was_empty = ::lstat(aside.c_str(), &moved) == 0 && moved.st_size == 0;
  if (!was_empty) (void)::link(aside.c_str(), path.c_str());
  ::unlink(aside.c_str());
  return ok_status();
}

// Makes a key and puts it at its name whole, never over another: written
// beside, owner-only from the start, then linked. Another process may win
// the race; then its key is the one used.
Status create_key(const std::filesystem::path& path, Key& key) {
  VESK_TRY(make_private_dir(path.parent_path()));
  VESK_TRY(drop_empty_key(path));
  if (const int rc = gnutls_rnd(GNUTLS_RND_KEY, key.data(), key.size()); rc < 0) return gnutls_error(rc);
  VESK_TRY_ASSIGN(const bool placed, create_file_once(path, key, 0600));
  if (placed) return ok_status();
  VESK_TRY_ASSIGN(const KeyFile found, read_key(path, key));
  if (found == KeyFile::Missing) return Error("anahtar dosyası kayboldu");
  return ok_status();
}

struct AeadDeleter {
  void operator()(gnutls_aead_cipher_hd_t h) const { gnutls_aead_cipher_deinit(h); }
};
using Aead = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, AeadDeleter>;

Result<Aead> make_aead(Key& key) {
  gnutls_datum_t datum{key.data(), static_cast<unsigned>(key.size())};
  gnutls_aead_cipher_hd_t handle = nullptr;
  if (const int rc = gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_256_GCM, &datum); rc < 0) {
    return gnutls_error(rc);
  }
  return Aead(handle);
}

class UserKeyProtector final : public DataProtector {
 public:
  explicit UserKeyProtector(std::filesystem::path key_dir)
      : key_path_(std::move(key_dir) / USER_KEY_FILE) {}

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) const override {
    KeyHolder key;
    VESK_TRY_ASSIGN(const KeyFile found,
                    read_key(key_path_, key.bytes).context("kullanıcı anahtarı okunamadı"));
    if (found == KeyFile::Missing) {
      VESK_TRY(create_key(key_path_, key.bytes).context("kullanıcı anahtarı oluşturulamadı"));
    }
    VESK_TRY_ASSIGN(Aead aead, make_aead(key.bytes));
    std::vector<std::uint8_t> sealed(NONCE_BYTES + plain.size() + TAG_BYTES);
    if (const int rc = gnutls_rnd(GNUTLS_RND_NONCE, sealed.data(), NONCE_BYTES); rc < 0)
      return gnutls_error(rc);
    std::size_t out_len = sealed.size() - NONCE_BYTES;
    const int rc = gnutls_aead_cipher_encrypt(
        aead.get(), sealed.data(), NONCE_BYTES, ASSOCIATED.data(), ASSOCIATED.size(), TAG_BYTES,
        plain.data(), plain.size(), sealed.data() + NONCE_BYTES, &out_len);
    if (rc < 0) return gnutls_error(rc).context("şifreleme başarısız");
    sealed.resize(NONCE_BYTES + out_len);
    return sealed;
  }

  Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) const override {
    if (sealed.size() < NONCE_BYTES + TAG_BYTES) return Error("korumalı değer çok kısa");
    KeyHolder key;
    // Never creates a key: a value sealed elsewhere stays unreadable.
    VESK_TRY_ASSIGN(const KeyFile found,
                    read_key(key_path_, key.bytes).context("kullanıcı anahtarı okunamadı"));
    if (found == KeyFile::Missing) return Error("kullanıcı anahtarı yok");
    VESK_TRY_ASSIGN(Aead aead, make_aead(key.bytes));
    std::vector<std::uint8_t> plain(sealed.size() - NONCE_BYTES);
    std::size_t out_len = plain.size();
    const int rc = gnutls_aead_cipher_decrypt(
        aead.get(), sealed.data(), NONCE_BYTES, ASSOCIATED.data(), ASSOCIATED.size(), TAG_BYTES,
        sealed.data() + NONCE_BYTES, sealed.size() - NONCE_BYTES, plain.data(), &out_len);
    if (rc < 0) return gnutls_error(rc).context("korumalı değer açılamadı");
    plain.resize(out_len);
    return plain;
  }

 private:
  std::filesystem::path key_path_;
};

struct GnutlsFree {
  void operator()(unsigned char* p) const { gnutls_free(p); }
};
using GnutlsBytes = std::unique_ptr<unsigned char, GnutlsFree>;

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  gnutls_datum_t in{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
  gnutls_datum_t out{nullptr, 0};
  if (gnutls_base64_encode2(&in, &out) < 0) return {};
  GnutlsBytes owned(out.data);
  return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                    static_cast<unsigned>(text.size())};
  gnutls_datum_t out{nullptr, 0};
  if (const int rc = gnutls_base64_decode2(&in, &out); rc < 0) return gnutls_error(rc);
  GnutlsBytes owned(out.data);
  return std::vector<std::uint8_t>(out.data, out.data + out.size);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::unique_ptr<DataProtector> user_data_protector(std::filesystem::path key_dir) {
  return std::make_unique<UserKeyProtector>(std::move(key_dir));
}

Result<std::filesystem::path> user_key_dir() {
  VESK_TRY_ASSIGN(auto config, user_config_home());
  return config / "vesk";
}

Result<std::string> protect_text(const DataProtector& protector, std::string_view plain) {
  VESK_TRY_ASSIGN(auto sealed, protector.protect(as_bytes(plain)));
  std::string encoded = base64_encode(sealed);
  if (encoded.empty()) return Error("base64 kodlanamadı");
  return std::string(PROTECTED_PREFIX) + encoded;
}

Result<std::string> unprotect_text(const DataProtector& protector, std::string_view stored) {
  if (stored.empty()) return std::string();
  // Clear text where a sealed value belongs was not written by us.
  if (!stored.starts_with(PROTECTED_PREFIX)) return Error("korumasız değer");
  VESK_TRY_ASSIGN(auto sealed, base64_decode(stored.substr(PROTECTED_PREFIX.size())));
  VESK_TRY_ASSIGN(auto plain, protector.unprotect(sealed));
  return std::string(plain.begin(), plain.end());
}

}  // namespace vesk
