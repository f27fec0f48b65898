/*
 * Tests who may complete a handshake: a client trusts a server by the hash of its certificate
 * alone, and a server starts only with a key that fits its certificate. The verifier and the
 * transport values are checked directly, the rest through real endpoints on loopback. Helpers make
 * what the normal path would not, such as certificates with odd dates, pins of a slightly changed
 * certificate and clients offering other protocols. Failure tests look at the error text on both
 * sides, so each cause stays distinguishable.
 */
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>

#include "net/src/lib/pinned_verifier.h"
#include "net/src/lib/tls_session.h"
#include "tests/net/quic_fixture.h"

namespace vesk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes over a buffer that GnuTLS allocated: the bytes are copied and the original freed, so the
// datum must not be used afterwards.
Bytes take_datum(gnutls_datum_t d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

// A self-signed certificate with an arbitrary subject and validity period.
Identity odd_identity(const char* dn, std::time_t from, std::time_t until) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_x509_crt_set_version(crt, 3);
  const unsigned char serial[] = {7};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, from);
  gnutls_x509_crt_set_expiration_time(crt, until);
  EXPECT_EQ(gnutls_x509_crt_set_dn(crt, dn, nullptr), 0);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  // The certificate is its own issuer. Signing comes after all the fields are set, since the
  // signature covers them.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t cert{}, pkcs8{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert), 0);
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8), 0);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  Identity id;
  id.cert = take_datum(cert);
  id.private_key = take_datum(pkcs8);
  // Hashed from the exported DER, the same bytes the server will present.
  id.fingerprint = certificate_fingerprint(id.cert);
  return id;
}

Fingerprint one_byte_off(const Identity& id) {
  Bytes cert = id.cert;
  // Flips the lowest bit of the last byte and hashes again, so the pin is a true hash of a nearly
  // equal certificate and not a damaged copy of the right one.
  cert.back() ^= 0x01;
  return certificate_fingerprint(cert);
}

// Builds the client configuration by hand so that a test can choose the protocol list; an empty
// list offers none.
ClientConfig config_offering(const Fingerprint& pin, std::vector<std::string> alpn) {
  auto creds = new_credentials();
  EXPECT_TRUE(creds);
  return ClientConfig{std::make_shared<const ClientTls>(PinnedVerifier(pin, default_crypto_provider()),
                                                        std::move(creds).value(), std::move(alpn)),
                      session_transport_config()};
}

TEST(PinnedVerifier, AcceptsOnlyTheExactCertificate) {
  // Five bytes are enough, since the verifier compares a hash and need not parse a certificate.
  Bytes cert{0x30, 0x03, 0x02, 0x01, 0x05};
  PinnedVerifier verifier(certificate_fingerprint(cert), default_crypto_provider());
  EXPECT_TRUE(verifier.verify_server_certificate(cert));
  for (std::size_t i = 0; i < cert.size(); ++i) {
    Bytes off = cert;
    // Changes one bit of one byte in each round, so no position can be left out of the comparison.
    off[i] ^= 0x80;
    auto status = verifier.verify_server_certificate(off);
    ASSERT_FALSE(status) << "byte " << i;
    EXPECT_EQ(status.error().message(), "sertifika parmak izi (pin) uyuşmuyor — olası MITM");
  }
  EXPECT_FALSE(verifier.verify_server_certificate({}));
}

TEST(PinnedVerifier, DebugTextNamesPinAndProvider) {
  Fingerprint pin{};
  pin[0] = 0xab;
  PinnedVerifier verifier(pin, default_crypto_provider());
  auto text = verifier.to_string();
  // rfind from position 0 can match only at the start, which makes it a prefix test. The pin's
  // first four bytes, ab 00 00 00, give "ab000000".
  EXPECT_EQ(text.rfind("PinnedVerifier { pin: ab000000", 0), 0u) << text;
  EXPECT_NE(text.find(", provider: GnuTLS "), std::string::npos) << text;
}

TEST(TransportConfig, SessionValues) {
  auto t = session_transport_config();
  // Keep-alives hold a quiet connection open, also when two in a row are
  // lost; the app tests hold them against the host's silence limit for held
  // input.
  ASSERT_TRUE(t->keep_alive.has_value());
  EXPECT_EQ(t->idle_timeout, std::chrono::seconds(30));
  // After two lost keep-alives the third must still come before the idle timeout, so the interval
  // has to stay under 10 s.
  EXPECT_LT(*t->keep_alive * 3, *t->idle_timeout);
  EXPECT_EQ(t->stream_window, 400'000u);
  EXPECT_EQ(t->connection_window, 800'000u);
  EXPECT_EQ(t->datagram_rx_buffer, 524'288u);
  EXPECT_EQ(t->datagram_tx_buffer, 2'097'152u);
  EXPECT_FALSE(t->path_mtu_discovery.has_value());
  // Compares the pointers, not the values they lead to.
  EXPECT_NE(session_transport_config(), t) << "each call makes a new instance";
}

TEST_F(QuicTest, AnyNameAndDatesPassWhenTheHashMatches) {
  const std::time_t long_ago = 978307200;  // 2001
  // The first certificate ran out in 2001 after one day, the second becomes valid only in a year.
  // Either would fail an ordinary date check.
  for (auto odd : {odd_identity("CN=bambaska,O=Kimse", long_ago, long_ago + 86400),
                   odd_identity("CN=localhost", std::time(nullptr) + 86400 * 365, std::time(nullptr) + 86400 * 800)}) {
    auto srv = server_endpoint(executor(), odd, loopback());
    ASSERT_TRUE(srv) << srv.error().describe();
    auto cli = client();
    auto config = client_config(odd.fingerprint);
    ASSERT_TRUE(config);
    auto pair = run(connect_pair(cli, *srv, *config));
    EXPECT_TRUE(pair) << pair.error().describe();
  }
}

TEST_F(QuicTest, HandshakeFailuresCarryTheirCause) {
  // Keeps the pinned certificate but takes the key of another identity, so the pin matches and
  // only the proof of owning the key can fail.
  auto other = identity;
  other.private_key = generate_identity()->private_key;
  struct Case {
    const char* name;
    Fingerprint pin;
    std::vector<std::string> alpn;
    bool keyless_server;
    const char* client_sees;  // part of the client's connection error
  };
  // QUIC reports a TLS alert as 0x100 plus its number, so alert 120, which is 0x78, shows up as
  // 0x178.
  const Case cases[] = {
      {"one byte off", one_byte_off(identity), {"vesk/1"}, false, PIN_MISMATCH_TEXT},
      // no_application_protocol (alert 120) from the server
      {"other ALPN", identity.fingerprint, {"h3"}, false, "0x178"},
      {"no ALPN", identity.fingerprint, {}, false, "0x178"},
      // decrypt_error: the CertificateVerify signature does not check out
      {"certificate without its key", identity.fingerprint, {"vesk/1"}, true, "Decrypt error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint srv;
    if (c.keyless_server) {
      // The pinned certificate served with someone else's key.
      auto creds = new_credentials();
      ASSERT_TRUE(creds);
      // GnuTLS would otherwise refuse the pair while loading it, and the handshake would never be
      // reached.
      gnutls_certificate_set_flags(creds->get(), GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
      gnutls_datum_t cert{other.cert.data(), static_cast<unsigned>(other.cert.size())};
      gnutls_datum_t key{other.private_key.data(), static_cast<unsigned>(other.private_key.size())};
      ASSERT_EQ(gnutls_certificate_set_x509_key_mem2(creds->get(), &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                     GNUTLS_PKCS_PLAIN),
                0);
      auto config = server_config_from(std::move(creds).value());
      ASSERT_TRUE(config);
      srv = server(*config);
    } else {
      srv = server();
    }
    auto cli = client();
    run([&]() -> asio::awaitable<void> {
      auto connecting = cli.connect(config_offering(c.pin, c.alpn), srv.local_address(), SERVER_NAME);
      EXPECT_TRUE(connecting);
      // Both ends are awaited, since both must report the failure: the server with one general
      // message, the client with the cause.
      auto accepted = co_await accept_connection(srv);
      auto established = co_await connecting->established();
      EXPECT_FALSE(established);
      EXPECT_FALSE(accepted);
      if (!established || !accepted) {
        EXPECT_EQ(accepted.error().message(), "handshake başarısız");
        EXPECT_NE(established.error().message().find(c.client_sees), std::string::npos)
            << established.error().describe();
        // The view compares the text rather than two pointers. Failures other than a wrong pin
        // must not mention the pin anywhere in their chain.
        if (c.client_sees != std::string_view(PIN_MISMATCH_TEXT)) {
          EXPECT_EQ(established.error().describe().find(PIN_MISMATCH_TEXT), std::string::npos);
        }
      }
    }());
  }
}

TEST_F(QuicTest, KeyNotMatchingItsCertificateIsRefusedBeforeBinding) {
  auto mismatched = identity;
  mismatched.private_key = generate_identity()->private_key;
  auto config = server_config(mismatched);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "sunucu sertifikası ayarlanamadı");
  auto srv = server_endpoint(executor(), mismatched, loopback());
  ASSERT_FALSE(srv);
  // The same message as from server_config, not the "sunucu endpoint" of a failed bind, shows that
  // the pair was refused before a socket was opened.
  EXPECT_EQ(srv.error().message(), "sunucu sertifikası ayarlanamadı");

  auto garbage = identity;
  // Bytes that cannot be parsed as a certificate end in the same message as a mismatched key.
  garbage.cert = {1, 2, 3};
  auto refused = server_config(garbage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sunucu sertifikası ayarlanamadı");
}

TEST_F(QuicTest, TakenPortFailsBothEndpointKinds) {
  // Stays alive to the end of the test and so holds its port, which the system picked, while both
  // endpoints try to bind it.
  auto taken = bind_udp_socket(executor(), loopback());
  ASSERT_TRUE(taken);
  const auto where = (*taken)->local_address();
  auto srv = server_endpoint(executor(), identity, where);
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().message(), "sunucu endpoint");
  // More than one entry means that the cause of the failed bind is kept beneath the context.
  EXPECT_GT(srv.error().chain().size(), 1u);
  auto cli = client_endpoint(executor(), where);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().message(), "istemci endpoint");
}

TEST_F(QuicTest, ConnectToAnotherAddressFamilyCannotStart) {
  auto cli = client();
  // The client is bound to an IPv4 address and cannot reach an IPv6 one. That is known at once, so
  // connect itself fails and there is nothing to await.
  auto connecting = cli.connect(pinned_config(), asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 7878),
                                SERVER_NAME);
  EXPECT_FALSE(connecting);
}

}  // namespace
}  // namespace vesk::test
