#pragma once

// GnuTLS pieces behind ClientConfig and ServerConfig: credentials, priorities
// and the per-connection TLS session the QUIC layer drives.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/src/lib/pinned_verifier.h"
#include "net/src/lib/tls_config.h"

namespace vesk {

struct GnutlsSessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using GnutlsSession = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

struct GnutlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t creds) const {
    gnutls_certificate_free_credentials(creds);
  }
};
using GnutlsCredentials =
    std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsDeleter>;

// TLS 1.3 only: a QUIC client must not offer an older version and conformant
// servers abort when it does (RFC 9001 4.2); no middlebox compatibility mode.
inline constexpr const char* TLS_PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

Result<GnutlsCredentials> new_credentials();

class ClientTls {
 public:
  // `alpn` lists the protocols offered, in order; empty offers no ALPN at all.
  ClientTls(PinnedVerifier verifier, GnutlsCredentials creds, std::vector<std::string> alpn)
      : verifier_(std::move(verifier)), creds_(std::move(creds)), alpn_(std::move(alpn)) {}

  // A client session for one connection. `conn_ref` becomes the session
  // pointer (ngtcp2's crypto helper needs it); `verify` runs the pin check.
  Result<GnutlsSession> new_session(ngtcp2_crypto_conn_ref* conn_ref, std::string_view server_name,
                                    gnutls_certificate_verify_function* verify) const;

  const PinnedVerifier& verifier() const { return verifier_; }

 private:
  PinnedVerifier verifier_;
  GnutlsCredentials creds_;
  std::vector<std::string> alpn_;
};

class ServerTls {
 public:
  explicit ServerTls(GnutlsCredentials creds) : creds_(std::move(creds)) {}

  Result<GnutlsSession> new_session(ngtcp2_crypto_conn_ref* conn_ref) const;

 private:
  GnutlsCredentials creds_;
};

// A server configuration over credentials made elsewhere, checked for QUIC use.
Result<ServerConfig> server_config_from(GnutlsCredentials creds);

}  // namespace vesk
