#include "net/src/lib/identity.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "base/file_io.h"
#include "base/own_file.h"
#include "base/unique_fd.h"

namespace vesk {
namespace {

constexpr const char* kGenerateFailed = "self-signed sertifika üretilemedi";
constexpr const char* kWriteFailed = "kimlik dosyası yazılamadı";
constexpr const char* kReadFailed = "kimlik dosyası okunamadı";
constexpr const char* kCorruptLength = "kimlik dosyası bozuk (uzunluk)";
constexpr const char* kCorruptBody = "kimlik dosyası bozuk (gövde)";

// A real key file is well under a kilobyte; nothing larger is read into memory.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

// ---- GnuTLS handles ----

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

// Owns memory that GnuTLS allocated for an exported datum.
class OwnedDatum {
 public:
  OwnedDatum() = default;
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;
  ~OwnedDatum() { gnutls_free(datum_.data); }

  gnutls_datum_t* out() { return &datum_; }
  std::vector<std::uint8_t> bytes() const {
    return std::vector<std::uint8_t>(datum_.data, datum_.data + datum_.size);
  }

 private:
  gnutls_datum_t datum_{nullptr, 0};
};

Status gnutls_step(int rc) {
  if (rc < 0) return Error(gnutls_strerror(rc));
  return ok_status();
}

Result<Identity> generate_with_gnutls() {
  gnutls_x509_privkey_t raw_key = nullptr;
  VESK_TRY(gnutls_step(gnutls_x509_privkey_init(&raw_key)));
  Privkey key(raw_key);
  VESK_TRY(gnutls_step(gnutls_x509_privkey_generate2(
      key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr,
      0)));

  gnutls_x509_crt_t raw_crt = nullptr;
  VESK_TRY(gnutls_step(gnutls_x509_crt_init(&raw_crt)));
  Crt crt(raw_crt);
  VESK_TRY(gnutls_step(gnutls_x509_crt_set_version(crt.get(), 3)));

  std::uint8_t serial[16];
  VESK_TRY(gnutls_step(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)));
  serial[0] &= 0x7F;  // a DER INTEGER serial must be positive
  serial[0] |= 0x01;  // and have no leading zero byte
  VESK_TRY(gnutls_step(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)));

  static constexpr char kCommonName[] = "vesk";
  VESK_TRY(gnutls_step(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                                     kCommonName, sizeof kCommonName - 1)));
  // Backdated a day so a peer whose clock lags still sees a current certificate.
  constexpr std::time_t kOneDay = 24 * 60 * 60;
  VESK_TRY(
      gnutls_step(gnutls_x509_crt_set_activation_time(crt.get(), std::time(nullptr) - kOneDay)));
  VESK_TRY(gnutls_step(
      gnutls_x509_crt_set_expiration_time(crt.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)));
  static constexpr char kSan[] = "vesk";
  VESK_TRY(gnutls_step(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kSan,
                                                            sizeof kSan - 1, GNUTLS_FSAN_SET)));
  VESK_TRY(gnutls_step(gnutls_x509_crt_set_key(crt.get(), key.get())));
  VESK_TRY(
      gnutls_step(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)));

  OwnedDatum cert_der;
  VESK_TRY(gnutls_step(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, cert_der.out())));
  OwnedDatum key_der;
  VESK_TRY(gnutls_step(gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                         GNUTLS_PKCS_PLAIN, key_der.out())));

  Identity identity;
  identity.cert = cert_der.bytes();
  identity.private_key = key_der.bytes();
  identity.fingerprint = certificate_fingerprint(identity.cert);
  return identity;
}

// ---- files ----

Error refused(std::string_view why) {
  return Error(std::string(IDENTITY_FILE_REFUSED) + " (" + std::string(why) + ")");
}

// What is at the key file's name: nothing, or an open regular file.
struct KeyFileFound {
  UniqueFd fd;  // none: there is no file
};

// Opens the key file without following a link. A file that is not the
// user's alone is refused: whoever could write it could have planted their
// own key, and whoever could read it holds the key viewers pin. It is not
// narrowed to the owner instead: a key others could read may already be
// copied, and only a new key (the file removed) makes the device code safe
// again.
Result<KeyFileFound> open_key_file(const std::filesystem::path& path) {
  // Non-blocking open so a FIFO in the file's place cannot hang us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd && errno == ENOENT) return KeyFileFound{};
  if (!fd && errno == ELOOP) return refused(OWN_FILE_LINK);
  if (!fd) return errno_error(errno).context(kReadFailed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno).context(kReadFailed);
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR).context(kReadFailed);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file").context(kReadFailed);
  if (auto why = not_own_file_reason(st, {.secret = true})) return refused(*why);
  return KeyFileFound{std::move(fd)};
}

Result<std::vector<std::uint8_t>> read_key_file(const UniqueFd& fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[4096];
  while (bytes.size() < kMaxKeyFileBytes) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxKeyFileBytes - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

void append_chunk(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> chunk) {
  const auto len = static_cast<std::uint32_t>(chunk.size());
  out.push_back(static_cast<std::uint8_t>(len >> 24));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), chunk.begin(), chunk.end());
}

// Unicode White_Space characters in UTF-8.
// clang-format off
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..U+2003
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",  // U+2004..U+2007
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                  // U+2008..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};
// clang-format on

std::string_view trim_white_space(std::string_view text) {
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (auto ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> cert) {
  Fingerprint out{};
  // SHA-256 over a memory buffer cannot fail once GnuTLS is loaded.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, cert.data(), cert.size(), out.data());
  return out;
}

Result<Identity> generate_identity() {
  // GnuTLS sets up its crypto backend when the library is loaded; nothing to install.
  return generate_with_gnutls().context(kGenerateFailed);
}

std::vector<std::uint8_t> identity_to_bytes(const Identity& identity) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + identity.cert.size() + identity.private_key.size());
  append_chunk(out, identity.cert);
  append_chunk(out, identity.private_key);
  return out;
}

Result<std::span<const std::uint8_t>> read_chunk(std::span<const std::uint8_t> body,
                                                 std::size_t& pos) {
  if (pos > body.size() || body.size() - pos < 4) return Error(kCorruptLength);
  const std::size_t len = (std::size_t{body[pos]} << 24) | (std::size_t{body[pos + 1]} << 16) |
                          (std::size_t{body[pos + 2]} << 8) | std::size_t{body[pos + 3]};
  if (body.size() - pos - 4 < len) return Error(kCorruptBody);
  auto chunk = body.subspan(pos + 4, len);
  pos += 4 + len;
  return chunk;
}

Result<Identity> identity_from_bytes(std::span<const std::uint8_t> body) {
  std::size_t pos = 0;
  VESK_TRY_ASSIGN(auto cert, read_chunk(body, pos));
  VESK_TRY_ASSIGN(auto key, read_chunk(body, pos));
  Identity identity;
  identity.cert.assign(cert.begin(), cert.end());
  identity.private_key.assign(key.begin(), key.end());
  identity.fingerprint = certificate_fingerprint(identity.cert);
  return identity;
}

Result<Identity> load_or_create_identity(const std::filesystem::path& key_file) {
  VESK_TRY_ASSIGN(KeyFileFound found, open_key_file(key_file));
  // Made afresh only when nothing is in the way, and put in place whole
  // without replacing anything: of two first starts at once, the one that
  // comes second reads the first one's key.
  if (!found.fd) {
    VESK_TRY_ASSIGN(Identity identity, generate_identity());
    VESK_TRY_ASSIGN(const bool placed,
                    create_file_once(key_file, identity_to_bytes(identity), 0600).context(kWriteFailed));
    if (placed) return identity;
    VESK_TRY_ASSIGN(found, open_key_file(key_file));
    if (!found.fd) return errno_error(ENOENT).context(kReadFailed);
  }
  VESK_TRY_ASSIGN(auto bytes, read_key_file(found.fd).context(kReadFailed));
  return identity_from_bytes(bytes);
}

Result<Identity> load_or_create_identity() { return load_or_create_identity(IDENTITY_FILE); }

std::string load_device_code(const std::filesystem::path& key_file) {
  auto identity = load_or_create_identity(key_file);
  return identity ? fingerprint_hex(*identity) : std::string();
}

std::string load_device_code() { return load_device_code(IDENTITY_FILE); }

std::string fingerprint_hex(const Fingerprint& fingerprint) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : fingerprint) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string fingerprint_hex(const Identity& identity) {
  return fingerprint_hex(identity.fingerprint);
}

Identity copy_identity(const Identity& identity) { return identity; }

std::optional<Fingerprint> parse_hex32(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != 64) return std::nullopt;
  Fingerprint out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace vesk
