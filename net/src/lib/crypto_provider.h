#pragma once

// The TLS stack's process-wide cryptographic provider. GnuTLS keeps one per
// process behind a reference count; a handle holds one reference.

#include <memory>
#include <string>

namespace vesk {

class CryptoProvider {
 public:
  ~CryptoProvider();
  CryptoProvider(const CryptoProvider&) = delete;
  CryptoProvider& operator=(const CryptoProvider&) = delete;

  // "GnuTLS <version>", for diagnostics.
  std::string name() const;

 private:
  friend std::shared_ptr<const CryptoProvider> default_crypto_provider();
  CryptoProvider() = default;
  bool initialised_ = false;
};

// Makes sure the default provider is installed and returns a handle to it. An
// installed provider stays; a failure to install is ignored (the handshake
// then reports it).
std::shared_ptr<const CryptoProvider> default_crypto_provider();

}  // namespace vesk
