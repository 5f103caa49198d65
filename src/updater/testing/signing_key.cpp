#include "updater/testing/signing_key.h"

#include <openssl/evp.h>

#include <vector>

#include "updater/package_crypto.h"

namespace stintra::updater::testing {

namespace {

std::string Base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  return out;
}

}  // namespace

struct SigningKey::Impl {
  EVP_PKEY* key = nullptr;
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &impl_->key);
  EVP_PKEY_CTX_free(ctx);
}

SigningKey::~SigningKey() {
  EVP_PKEY_free(impl_->key);
}

std::string SigningKey::PublicKey() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(impl_->key, raw, &size);
  return Base64(raw, size);
}

std::string SigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<unsigned char> sig(64);
  std::size_t size = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key);
  EVP_DigestSign(ctx, sig.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  return Base64(sig.data(), size);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 digest;
  (void)digest.Update(data);
  return digest.FinishHex().value_or("");
}

}  // namespace stintra::updater::testing
