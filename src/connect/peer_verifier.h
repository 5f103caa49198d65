#pragma once

// Hooks the caller's peer-chain check into OpenSSL's verification of each TLS handshake.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <string>

#include "connect/client.h"

namespace stintra::connect::internal {

class PeerVerifier {
 public:
  explicit PeerVerifier(PeerChainCheck check) : check_(std::move(check)) {}

  // CURLOPT_SSL_CTX_FUNCTION with this verifier as CURLOPT_SSL_CTX_DATA: enforces TLS 1.3 and,
  // when a check is set, runs it after OpenSSL's own chain verification.
  static CURLcode ConfigureContext(CURL* easy, void* ssl_ctx, void* self);

  // The text of the last failed check (I/O thread only); empty when none failed.
  const std::string& LastFailure() const { return last_failure_; }

 private:
  static int Verify(X509_STORE_CTX* store, void* self);

  PeerChainCheck check_;
  std::string last_failure_;
};

}  // namespace stintra::connect::internal
