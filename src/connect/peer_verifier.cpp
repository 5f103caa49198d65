#include "connect/peer_verifier.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace stintra::connect::internal {
namespace {

std::string Der(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

}  // namespace

CURLcode PeerVerifier::ConfigureContext(CURL* /*easy*/, void* ssl_ctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return CURLE_SSL_CIPHER;
  auto* verifier = static_cast<PeerVerifier*>(self);
  if (verifier != nullptr && verifier->check_) {
    SSL_CTX_set_cert_verify_callback(ctx, &PeerVerifier::Verify, verifier);
  }
  return CURLE_OK;
}

int PeerVerifier::Verify(X509_STORE_CTX* store, void* self) {
  // The system's verification decides first; the check only narrows what it accepted.
  if (X509_verify_cert(store) != 1) return 0;
  auto* verifier = static_cast<PeerVerifier*>(self);

  std::vector<std::string> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) chain.push_back(Der(leaf));
  if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      X509* cert = sk_X509_value(presented, i);
      if (leaf != nullptr && X509_cmp(cert, leaf) == 0) continue;
      chain.push_back(Der(cert));
    }
  }
  if (auto st = verifier->check_(chain); !st) {
    verifier->last_failure_ = st.error().Message();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace stintra::connect::internal
