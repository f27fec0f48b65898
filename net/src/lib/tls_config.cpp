#include "net/src/lib/tls_config.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "net/src/lib/tls_session.h"

namespace vesk {
namespace {

gnutls_datum_t alpn_datum() {
  return gnutls_datum_t{
      reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN_PROTOCOL.data())),
      static_cast<unsigned>(ALPN_PROTOCOL.size())};
}

// A ClientHello without "vesk/1" is refused: GNUTLS_ALPN_MANDATORY alone lets
// a hello with no ALPN extension at all through.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  if (selected.size != ALPN_PROTOCOL.size() ||
      std::memcmp(selected.data, ALPN_PROTOCOL.data(), selected.size) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

Result<GnutlsSession> start_session(unsigned flags) {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(&raw, flags); rv != 0) return Error(gnutls_strerror(rv));
  GnutlsSession session(raw);
  if (int rv = gnutls_priority_set_direct(raw, TLS_PRIORITY, nullptr); rv != 0) {
    return Error(gnutls_strerror(rv)).context("TLS sürümleri");
  }
  return session;
}

// TLS 1.3 must be servable by the provider.
Status check_versions() {
  gnutls_priority_t priority = nullptr;
  if (int rv = gnutls_priority_init(&priority, TLS_PRIORITY, nullptr); rv != 0) {
    return Error(gnutls_strerror(rv)).context("TLS sürümleri");
  }
  gnutls_priority_deinit(priority);
  return ok_status();
}

}  // namespace

Result<GnutlsCredentials> new_credentials() {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) return Error(gnutls_strerror(rv));
  return GnutlsCredentials(raw);
}

Result<GnutlsSession> ClientTls::new_session(ngtcp2_crypto_conn_ref* conn_ref, std::string_view server_name,
                                             gnutls_certificate_verify_function* verify) const {
  VESK_TRY_ASSIGN(auto session, start_session(GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA));
  gnutls_session_t s = session.get();
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return Error("QUIC istemci yapılandırması");
  gnutls_session_set_ptr(s, conn_ref);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_.get()); rv != 0) {
    return Error(gnutls_strerror(rv));
  }
  gnutls_session_set_verify_function(s, verify);
  if (!alpn_.empty()) {
    std::vector<gnutls_datum_t> offered;
    for (const auto& name : alpn_) {
      offered.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                                       static_cast<unsigned>(name.size())});
    }
    gnutls_alpn_set_protocols(s, offered.data(), static_cast<unsigned>(offered.size()), GNUTLS_ALPN_MANDATORY);
  }
  if (int rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); rv != 0) {
    return Error(gnutls_strerror(rv));
  }
  return session;
}

Result<GnutlsSession> ServerTls::new_session(ngtcp2_crypto_conn_ref* conn_ref) const {
  VESK_TRY_ASSIGN(auto session, start_session(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                              GNUTLS_NO_END_OF_EARLY_DATA));
  gnutls_session_t s = session.get();
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return Error("QUIC sunucu yapılandırması");
  gnutls_session_set_ptr(s, conn_ref);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_.get()); rv != 0) {
    return Error(gnutls_strerror(rv));
  }
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  auto alpn = alpn_datum();
  gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  return session;
}

Result<ClientConfig> client_config(const std::array<std::uint8_t, 32>& pin) {
  PinnedVerifier verifier(pin, default_crypto_provider());
  VESK_TRY(check_versions());
  VESK_TRY_ASSIGN(auto creds, new_credentials());
  auto tls = std::make_shared<const ClientTls>(std::move(verifier), std::move(creds),
                                              std::vector<std::string>{std::string(ALPN_PROTOCOL)});
  // A throwaway session proves the stack can run QUIC with these settings.
  ngtcp2_crypto_conn_ref probe{};
  auto session = tls->new_session(&probe, SERVER_NAME, nullptr);
  if (!session) return std::move(session).error().context("QUIC istemci yapılandırması");
  return ClientConfig{std::move(tls), session_transport_config()};
}

Result<ServerConfig> server_config_from(GnutlsCredentials creds) {
  VESK_TRY(check_versions());
  auto tls = std::make_shared<const ServerTls>(std::move(creds));
  ngtcp2_crypto_conn_ref probe{};
  auto session = tls->new_session(&probe);
  if (!session) return std::move(session).error().context("QUIC sunucu yapılandırması");
  return ServerConfig{std::move(tls), session_transport_config()};
}

Result<ServerConfig> server_config(const Identity& identity) {
  auto provider = default_crypto_provider();
  VESK_TRY(check_versions());
  VESK_TRY_ASSIGN(auto creds, new_credentials());
  gnutls_datum_t cert{const_cast<unsigned char*>(identity.cert.data()),
                      static_cast<unsigned>(identity.cert.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(identity.private_key.data()),
                     static_cast<unsigned>(identity.private_key.size())};
  // Also refuses a key that does not belong to the certificate.
  if (int rv = gnutls_certificate_set_x509_key_mem2(creds.get(), &cert, &key, GNUTLS_X509_FMT_DER,
                                                    nullptr, GNUTLS_PKCS_PLAIN);
      rv < 0) {
    return Error(gnutls_strerror(rv)).context("sunucu sertifikası ayarlanamadı");
  }
  return server_config_from(std::move(creds));
}

}  // namespace vesk
