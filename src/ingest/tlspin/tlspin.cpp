/*
 * Computes SPKI pins from DER certificates with OpenSSL and turns a pin list into a peer-chain
 * check and TLS client options. Config installs PinCheck only when pins are given. PinCheck hashes
 * each presented certificate through SPKIPin and compares the result against the configured set.
 */
#include "ingest/tlspin/tlspin.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <unordered_set>

namespace stintra::ingest::tlspin {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

base::Result<std::string> SPKIPin(std::string_view der_certificate) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_certificate.data());
  // d2i_X509 advances `p`. The certificate is owned by the unique_ptr and released with X509_free
  // on every return path.
  std::unique_ptr<X509, X509Free> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der_certificate.size())));
  if (!cert) return base::Fail("tlspin: not a DER certificate");
  unsigned char* spki = nullptr;
  // Passing a null output pointer makes i2d allocate the buffer, which is freed right after
  // hashing.
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) return base::Fail("tlspin: certificate without a public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<std::size_t>(n), digest);
  OPENSSL_free(spki);
  // The Base64 length is 4 × ceil(32 / 3) = 4 × 11 = 44 characters for a 32-byte digest.
  std::string out(4 * ((SHA256_DIGEST_LENGTH + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA256_DIGEST_LENGTH);
  return out;
}

connect::PeerChainCheck PinCheck(const std::vector<std::string>& pins) {
  // The set is shared by copies of the returned check. Duplicate pins collapse into one entry.
  auto set = std::make_shared<const std::unordered_set<std::string>>(pins.begin(), pins.end());
  return [set](const std::vector<std::string>& chain) -> base::Status {
    for (const auto& der : chain) {
      // Certificates that fail to parse are skipped, and the first match accepts the chain.
      if (auto pin = SPKIPin(der); pin && set->contains(*pin)) return {};
    }
    return base::Fail(kErrNoPinMatch);
  };
}

connect::ClientOptions Config(const std::vector<std::string>& pins) {
  connect::ClientOptions options;
  options.cleartext = false;
  if (!pins.empty()) options.peer_check = PinCheck(pins);
  return options;
}

}  // namespace stintra::ingest::tlspin
