/*
 * Checks how a device's certificate and key are made, turned into bytes, shown as a device code
 * and kept on disk. A generated identity is first inspected through GnuTLS; its length-prefixed
 * byte form is then parsed from good and damaged bodies, and the key file tests compare the file
 * with that same form. A failed load shows up twice, as an error from load_or_create_identity and
 * as an empty string from load_device_code. Tests that change the umask or the working directory
 * put it back before an assertion can return.
 */
#include "net/src/lib/identity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using test::TempDir;

Bytes read_file(const fs::path& p) {
  // A file that cannot be opened reads as no bytes rather than as an error.
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A key file as the program would keep it: the user's alone.
void write_file(const fs::path& p, const Bytes& bytes) {
  {
    // The inner block closes the stream, so the bytes are on disk before the mode is set. The mode
    // matters: under a common umask the file would be 0644, which the loader refuses whatever it
    // holds.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// Builds a big-endian length followed by filler, with the two sizes given apart so that the length
// can lie. chunk(5, 5) is 00 00 00 05 and five bytes 5A, 9 in all; chunk(7, 6) announces one byte
// more than it has.
Bytes chunk(std::uint32_t announced, std::size_t actual) {
  Bytes out = {static_cast<std::uint8_t>(announced >> 24),
               static_cast<std::uint8_t>(announced >> 16),
               static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
  // Resizing keeps the four length bytes and fills only what is added.
  out.resize(4 + actual, 0x5A);
  return out;
}

// A bare {0, 0} in the list becomes a part of two zero bytes, which is how a cut length is written
// below.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- generated certificate ----

struct CrtHandle {
  // Owned by the handle, so it is freed also when an ASSERT leaves the test early. A copy of the
  // handle would free the same pointer twice; PrivkeyHandle follows the same rule.
  gnutls_x509_crt_t crt = nullptr;
  CrtHandle() { gnutls_x509_crt_init(&crt); }
  ~CrtHandle() { gnutls_x509_crt_deinit(crt); }
};
struct PrivkeyHandle {
  gnutls_x509_privkey_t key = nullptr;
  PrivkeyHandle() { gnutls_x509_privkey_init(&key); }
  ~PrivkeyHandle() { gnutls_x509_privkey_deinit(key); }
};

gnutls_datum_t datum(const Bytes& b) {
  // Points into the vector without copying, so the vector must outlive the datum. The cast is
  // needed because the GnuTLS struct has no const pointer, though the imports here only read
  // through it.
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

TEST(GenerateIdentity, SelfSignedP256CertificateNamedVeskWithMatchingPkcs8Key) {
  auto generated = generate_identity();
  ASSERT_TRUE(generated.ok()) << generated.error().describe();
  const Identity& id = *generated;

  CrtHandle crt;
  const gnutls_datum_t cert_der = datum(id.cert);
  ASSERT_EQ(gnutls_x509_crt_import(crt.crt, &cert_der, GNUTLS_X509_FMT_DER), 0);

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.crt, &curve, &x, &y), 0);
  // GnuTLS allocated both coordinates for the caller. Only the curve is of interest, so they are
  // freed at once.
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.crt), GNUTLS_SIGN_ECDSA_SHA256);

  // Exactly one subject alternative name: DNS "vesk".
  char san[64];
  // Goes in as the buffer's capacity and comes back as the name's length, here 4.
  size_t san_size = sizeof san;
  unsigned critical = 0;
  ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.crt, 0, san, &san_size, &critical),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_size), "vesk");
  // The first call left 4 in it; without the reset the second would be told of a 4-byte buffer.
  san_size = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.crt, 1, san, &san_size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  // Self-signed: its own key verifies it.
  unsigned verify = 1;
  // Time checks are off so that the machine's clock cannot decide the result. `verify` starts at 1
  // and must come back as 0, so an output never written would fail too.
  ASSERT_EQ(
      gnutls_x509_crt_verify(crt.crt, &crt.crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &verify), 0);
  EXPECT_EQ(verify, 0u);

  // The key is unencrypted PKCS#8 and belongs to the certificate.
  PrivkeyHandle key;
  const gnutls_datum_t key_der = datum(id.private_key);
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key.key, &key_der, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);
  // A key id is a hash of the public key, so equal ids from the certificate and the private key
  // show that they form a pair. 64 bytes leave room for the hash.
  unsigned char crt_key_id[64], key_id[64];
  size_t crt_key_id_size = sizeof crt_key_id, key_id_size = sizeof key_id;
  ASSERT_EQ(gnutls_x509_crt_get_key_id(crt.crt, 0, crt_key_id, &crt_key_id_size), 0);
  ASSERT_EQ(gnutls_x509_privkey_get_key_id(key.key, 0, key_id, &key_id_size), 0);
  EXPECT_EQ(Bytes(crt_key_id, crt_key_id + crt_key_id_size), Bytes(key_id, key_id + key_id_size));

  EXPECT_EQ(id.fingerprint, certificate_fingerprint(id.cert));
  // A second call must make a new key and certificate, not hand out the first again.
  auto other = generate_identity();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->fingerprint, id.fingerprint);
}

// ---- key file body ----

TEST(IdentityBytes, LayoutIsBigEndianLengthsCertificateFirst) {
  Identity id;
  id.cert = {1, 2, 3};
  id.private_key = {9, 8};
  // 4 + 3 + 4 + 2 = 13 bytes. The fingerprint is not among them, so parsing has to work it out
  // again from the certificate.
  EXPECT_EQ(identity_to_bytes(id), (Bytes{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 2, 9, 8}));

  auto generated = generate_identity();
  ASSERT_TRUE(generated.ok());
  auto back = identity_from_bytes(identity_to_bytes(*generated));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *generated);
  EXPECT_EQ(copy_identity(*generated), *generated);
}

TEST(IdentityBytes, ParsingFollowsTheChunkFraming) {
  struct Case {
    const char* name;
    Bytes body;
    std::string error;  // empty: loads
  };
  // "uzunluk" is reported when fewer than four bytes remain for a length, "gövde" when the body is
  // shorter than announced. In "key longer than file" the first chunk takes 9 bytes, then 7 are
  // announced and 6 remain. The huge length guards the bounds check against wrapping: 4 +
  // 0xFFFFFFFF is 3 in 32 bits, which would look as if it fitted. Bytes after the second chunk are
  // ignored.
  const std::vector<Case> cases = {
      {"empty file", {}, "kimlik dosyası bozuk (uzunluk)"},
      {"three bytes", {0, 0, 0}, "kimlik dosyası bozuk (uzunluk)"},
      {"certificate longer than file", chunk(1000, 10), "kimlik dosyası bozuk (gövde)"},
      {"huge certificate length", chunk(0xFFFFFFFF, 3), "kimlik dosyası bozuk (gövde)"},
      {"ends after certificate", chunk(5, 5), "kimlik dosyası bozuk (uzunluk)"},
      {"key length cut", concat({chunk(5, 5), {0, 0}}), "kimlik dosyası bozuk (uzunluk)"},
      {"key longer than file", concat({chunk(5, 5), chunk(7, 6)}), "kimlik dosyası bozuk (gövde)"},
      {"two chunks", concat({chunk(5, 5), chunk(7, 7)}), ""},
      {"extra bytes after key", concat({chunk(5, 5), chunk(7, 7), {1, 2, 3}}), ""},
  };
  for (const auto& c : cases) {
    auto got = identity_from_bytes(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->cert, Bytes(5, 0x5A)) << c.name;
      EXPECT_EQ(got->private_key, Bytes(7, 0x5A)) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(IdentityBytes, EmptyChunksGiveTheFingerprintOfNoBytes) {
  // Eight zero bytes are two lengths of 0, each with an empty body: a valid file as far as the
  // framing goes.
  auto got = identity_from_bytes(Bytes(8, 0));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->cert.empty());
  EXPECT_TRUE(got->private_key.empty());
  EXPECT_EQ(fingerprint_hex(*got), kEmptySha256);
}

TEST(IdentityBytes, ReadChunkAdvancesPastLengthAndBody) {
  // The first chunk takes 4 + 2 bytes and moves pos from 0 to 6, the second takes 4 + 0 and moves
  // it to 10. That is the end of the body, so a third read finds no length.
  const Bytes body = concat({chunk(2, 2), chunk(0, 0)});
  std::size_t pos = 0;
  auto first = read_chunk(body, pos);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(pos, 6u);
  auto second = read_chunk(body, pos);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(pos, 10u);
  EXPECT_EQ(read_chunk(body, pos).error().message(), "kimlik dosyası bozuk (uzunluk)");
}

// ---- device code ----

TEST(DeviceCode, FingerprintHexIsLowercaseZeroPadded) {
  Identity id;
  id.fingerprint.fill(0);
  // Below 0x10, so it shows the padding: without it the code would start "aff" and be 63 digits
  // long. The other 30 bytes give the 60 zeros.
  id.fingerprint[0] = 0x0a;
  id.fingerprint[1] = 0xff;
  const std::string code = fingerprint_hex(id);
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(code.substr(0, 4), "0aff");
  EXPECT_EQ(code.substr(4), std::string(60, '0'));
}

TEST(DeviceCode, ParseHex32) {
  // 4 + 56 + 4 = 64 digits: 0a ff, then 28 bytes of 11, then ab cd.
  const std::string digits = "0AfF" + std::string(56, '1') + "abCD";
  Fingerprint expected{};
  expected.fill(0x11);
  expected[0] = 0x0a;
  expected[1] = 0xff;
  expected[30] = 0xab;
  expected[31] = 0xcd;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Where a character is the fault, the text is still 64 long, so the length cannot be what
  // rejects it: 32 + 1 + 31 with the blank, 2 + 62 with the prefix, 63 + 1 with the "g". The
  // rejected zero-width space shares its first two bytes with a separator accepted above, so white
  // space has to be matched by whole characters, not by bytes.
  const std::vector<Case> cases = {
      {"plain mixed case", digits, true},
      {"blanks and line break around", "  \t" + digits + "\r\n", true},
      {"unicode white space around", "\xE3\x80\x80\xC2\xA0" + digits + "\xE2\x80\xA9\xC2\x85",
       true},
      {"63 digits", digits.substr(1), false},
      {"65 digits", digits + "0", false},
      {"blank in the middle", digits.substr(0, 32) + " " + digits.substr(33), false},
      {"0x prefix", "0x" + digits.substr(2), false},
      {"non-hex digit", digits.substr(0, 63) + "g", false},
      {"zero-width space is not white space", "\xE2\x80\x8B" + digits, false},
      {"empty", "", false},
      {"only white space", " \n ", false},
  };
  for (const auto& c : cases) {
    auto got = parse_hex32(c.text);
    ASSERT_EQ(got.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(*got, expected) << c.name;
    }
  }
  Identity id;
  id.fingerprint = expected;
  // An empty optional never equals a value, so this also fails if the code is not accepted.
  EXPECT_EQ(parse_hex32(fingerprint_hex(id)), expected);
}

// ---- key file ----

TEST(KeyFile, CreatedOnceOwnerOnlyThenLoadedBack) {
  TempDir dir;
  const fs::path key_file = dir.path() / IDENTITY_FILE;
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  // No assertion stands between the two umask calls: an early return would leave the whole process
  // with mask 0 for later tests.
  auto created = load_or_create_identity(key_file);
  ::umask(old_mask);
  ASSERT_TRUE(created.ok()) << created.error().describe();

  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // Drops the file type bits but keeps setuid, setgid and sticky, which must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(key_file), identity_to_bytes(*created));
  // Nothing else is left in the directory (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The file exists now, so this call has to load it; a new identity would have another
  // fingerprint.
  auto loaded = load_or_create_identity(key_file);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *created);
  EXPECT_EQ(load_device_code(key_file), fingerprint_hex(*created));
}

TEST(KeyFile, DefaultPathIsInTheWorkingDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const std::string code = load_device_code();
  auto loaded = load_or_create_identity();
  // The working directory belongs to the whole process, so it is restored before the first ASSERT.
  // The device code was asked for first and created the file, which the second call then loaded.
  fs::current_path(previous);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(code, fingerprint_hex(*loaded));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "vesk-identity.key"));
}

TEST(KeyFile, CorruptFileIsReportedAndLeftUntouched) {
  TempDir dir;
  const fs::path key_file = dir.path() / IDENTITY_FILE;
  const Bytes corrupt = {0, 0, 0};
  write_file(key_file, corrupt);
  auto got = load_or_create_identity(key_file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "kimlik dosyası bozuk (uzunluk)");
  // Replacing the file would give the device a new fingerprint, so a damaged one stays as it is,
  // also after the device code was asked for.
  EXPECT_EQ(read_file(key_file), corrupt);
  EXPECT_EQ(load_device_code(key_file), "");
  EXPECT_EQ(read_file(key_file), corrupt);
}

TEST(KeyFile, UnreadableOrUnwritableGivesItsContextAndNoDeviceCode) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path key_file;
    std::string error;
  };
  fs::create_directory(dir.path() / "is-a-directory");
  const fs::path fifo = dir.path() / "fifo";
  // Opening a FIFO to read normally blocks until a writer comes. None does here, so a loader that
  // simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"directory in its place", dir.path() / "is-a-directory", "kimlik dosyası okunamadı"},
      {"fifo in its place", fifo, "kimlik dosyası okunamadı"},
      {"missing folder", dir.path() / "missing" / IDENTITY_FILE, "kimlik dosyası yazılamadı"},
  };
  for (const auto& c : cases) {
    auto got = load_or_create_identity(c.key_file);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // The message is only the outer context; the chain must hold at least one cause beneath it.
    EXPECT_GE(got.error().chain().size(), 2u) << c.name;
    EXPECT_EQ(load_device_code(c.key_file), "") << c.name;
  }
}

// The key file is used only when it is the user's alone. One someone else
// owns, could have written or can read is never used and never replaced:
// whoever planted it could serve as this device, and whoever read it holds
// the key viewers pin.
TEST(KeyFile, OnlyAKeyFileOfTheUserAloneIsUsed) {
  TempDir dir;
  const fs::path key_file = dir.path() / IDENTITY_FILE;
  struct Case {
    const char* name;
    std::function<bool()> spoil;  // false: cannot be made here
    const char* error;            // none: used
  };
  // The inner lambda runs after the outer one has returned, so it copies m and refers only to
  // key_file, which outlives the table.
  const auto mode = [&](mode_t m) { return [&, m] { return ::chmod(key_file.c_str(), m) == 0; }; };
  // 0666 is both readable and writable by others and gives the write message, so writing is the
  // fault reported first. Changing the owner takes root, hence the geteuid check.
  const Case cases[] = {
      {"mode 0600", mode(0600), nullptr},
      {"mode 0400", mode(0400), nullptr},
      {"another user's file",
       [&] { return ::geteuid() == 0 && ::chown(key_file.c_str(), 4242, 4242) == 0; },
       "kimlik dosyası reddedildi (dosyanın sahibi başka bir kullanıcı)"},
      {"mode 0644", mode(0644), "kimlik dosyası reddedildi (dosyayı başkaları da okuyabiliyor)"},
      {"mode 0640", mode(0640), "kimlik dosyası reddedildi (dosyayı başkaları da okuyabiliyor)"},
      {"mode 0604", mode(0604), "kimlik dosyası reddedildi (dosyayı başkaları da okuyabiliyor)"},
      {"mode 0666", mode(0666), "kimlik dosyası reddedildi (dosyaya başkaları da yazabiliyor)"},
      {"mode 0620", mode(0620), "kimlik dosyası reddedildi (dosyaya başkaları da yazabiliyor)"},
      {"a link in its place",
       [&] {
         // The link leads to the valid key just created, so the link itself is the only thing left
         // to refuse.
         fs::rename(key_file, dir.path() / "gerçek.key");
         fs::create_symlink(dir.path() / "gerçek.key", key_file);
         return true;
       },
       "kimlik dosyası reddedildi (sembolik bağlantı)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly created key. Removing works on the name itself, so a link
    // would go and its target stay.
    fs::remove(key_file);
    auto created = load_or_create_identity(key_file);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(fs::status(key_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    if (!c.spoil()) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    const Bytes before = read_file(key_file);
    auto got = load_or_create_identity(key_file);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // The same fingerprint shows that the file was loaded, not made anew.
      EXPECT_EQ(got->fingerprint, created->fingerprint);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(load_device_code(key_file), "");
    // Reading follows the link, so this compares the target's bytes; the next line asks about the
    // entry itself without following it.
    EXPECT_EQ(read_file(key_file), before);
    EXPECT_TRUE(fs::exists(fs::symlink_status(key_file)));
  }
}

// Two first starts at once (an autostarted copy and one started by hand) end
// with one key file that both use: neither replaces the other's new key.
TEST(KeyFile, FirstStartsAtOnceLeaveOneKeyBothUse) {
  // A race shows only now and then, so it is tried eight times, each in a new directory with no
  // key yet.
  constexpr int kStarts = 6;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const fs::path key_file = dir.path() / IDENTITY_FILE;
    // Each start writes the device code it got; all start together.
    int go[2];
    // The pipe is the starting gate. Nothing is ever written to it: the children block in read
    // until the last write end is closed. Each child therefore first closes its own copy of that
    // end, or the end of file would never come.
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> starts;
    for (int i = 0; i < kStarts; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);
        const std::string code = load_device_code(key_file);
        // The temporary stream is closed at the end of this statement, so the code is written
        // before _exit. That call runs no destructors, so the child's copy of `dir` leaves the
        // shared directory alone.
        std::ofstream(dir.path() / ("code-" + std::to_string(i))) << code;
        ::_exit(code.empty() ? 1 : 0);
      }
      starts.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);  // every start reads its end of file at once
    // All children are reaped before the directory is looked at. A child that got no device code
    // exits with 1 and fails the round here.
    for (const pid_t child : starts) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string kept = load_device_code(key_file);
    ASSERT_EQ(kept.size(), 64u);
    for (int i = 0; i < kStarts; ++i) {
      std::ifstream in(dir.path() / ("code-" + std::to_string(i)));
      std::string code;
      in >> code;
      EXPECT_EQ(code, kept) << "start " << i << " of round " << round;
    }
    // Nothing was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), kStarts + 1);
  }
}

}  // namespace
}  // namespace vesk
