#include "net/src/lib/crypto_provider.h"

#include <gnutls/gnutls.h>

namespace vesk {

CryptoProvider::~CryptoProvider() {
  if (initialised_) gnutls_global_deinit();
}

std::string CryptoProvider::name() const {
  return std::string("GnuTLS ") + gnutls_check_version(nullptr);
}

std::shared_ptr<const CryptoProvider> default_crypto_provider() {
  std::shared_ptr<CryptoProvider> provider(new CryptoProvider());
  // Reference counted inside GnuTLS; a failure surfaces in the handshake.
  provider->initialised_ = gnutls_global_init() == GNUTLS_E_SUCCESS;
  return provider;
}

}  // namespace vesk
