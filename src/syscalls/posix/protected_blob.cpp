/*
 * Seals data with AES-256-GCM under a SecretKey and opens it again. A sealed blob holds the 4-byte
 * magic, a version byte, a 12-byte random nonce, the ciphertext (as long as the data) and a
 * 16-byte tag. The 5-byte header is fed in as authenticated data, so altering it makes opening
 * fail. OpenBlob runs CheckBlob on the format and sizes before decrypting, and wipes any plaintext
 * it does not hand back.
 */
#include "syscalls/posix/protected_blob.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace stintra::syscalls::posix {
namespace {

constexpr std::string_view kMagic = "STDP";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Every blob is 33 bytes longer than its data; 10 bytes of data seal to 43.
constexpr std::size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Takes the oldest queued OpenSSL error and clears the rest, so stale errors do not show up in
// later messages.
base::Error OpenSslError(std::string_view what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  return base::Errorf("{}: {}", what, text);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// Plaintext that did not make it to the caller is wiped before it is freed.
class WipedOnFailure {
 public:
  // Holds a reference, so the string must outlive the guard.
  explicit WipedOnFailure(std::string& s) : s_(s) {}
  WipedOnFailure(const WipedOnFailure&) = delete;
  WipedOnFailure& operator=(const WipedOnFailure&) = delete;
  ~WipedOnFailure() {
    if (!kept_) OPENSSL_cleanse(s_.data(), s_.size());
  }
  void Keep() { kept_ = true; }

 private:
  std::string& s_;
  bool kept_ = false;
};

}  // namespace

base::Result<std::string> SealBlob(const SecretKey& key, std::string_view data) {
  // OpenSSL takes lengths as int, so the whole blob must fit in INT_MAX.
  if (data.size() > static_cast<std::size_t>(INT_MAX) - kOverhead) {
    return base::Fail(base::Errorf("{} bytes are too many to protect at once", data.size()));
  }
  // The blob is allocated at its final size; the cipher writes in place after the nonce, and the
  // tag goes at the end.
  std::string blob(kOverhead + data.size(), '\0');
  blob.replace(0, kMagic.size(), kMagic);
  blob[kMagic.size()] = static_cast<char>(kVersion);
  unsigned char* nonce = Bytes(blob) + kHeaderSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return base::Fail(OpenSslError("random nonce"));

  const CipherContext ctx(EVP_CIPHER_CTX_new());
  unsigned char* out = nonce + kNonceSize;
  int length = 0;
  // The first update has no output buffer, so it only authenticates the header. GCM adds no bytes
  // to the ciphertext, so the tag lands at out + data.size().
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.Bytes().data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(blob), kHeaderSize) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &length, Bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + data.size()) != 1) {
    return base::Fail(OpenSslError("AES-256-GCM"));
  }
  return blob;
}

base::Status CheckBlob(std::string_view blob) {
  if (!blob.starts_with(kMagic)) {
    return base::Fail("not data protected by this program (unknown format)");
  }
  // The version byte is checked before the size, so a blob of another version is named as such
  // even when it is short.
  if (blob.size() > kMagic.size() && static_cast<unsigned char>(blob[kMagic.size()]) != kVersion) {
    return base::Fail(base::Errorf("protected data of unknown version {}",
                                   static_cast<unsigned char>(blob[kMagic.size()])));
  }
  // A blob of exactly 33 bytes is a sealed empty message; anything shorter cannot hold the header,
  // nonce and tag.
  if (blob.size() < kOverhead) {
    return base::Fail(base::Errorf("protected data truncated ({} bytes)", blob.size()));
  }
  if (blob.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Fail(base::Errorf("protected data too large ({} bytes)", blob.size()));
  }
  return {};
}

base::Result<std::string> OpenBlob(const SecretKey& key, std::string_view blob) {
  if (auto ok = CheckBlob(blob); !ok) return base::Fail(std::move(ok.error()));
  const unsigned char* nonce = Bytes(blob) + kHeaderSize;
  const unsigned char* in = nonce + kNonceSize;
  // The ciphertext length is the blob length minus the 33 bytes of overhead.
  const std::size_t size = blob.size() - kOverhead;
  // The tag is only read by the cipher, but OpenSSL's interface takes it as writable.
  unsigned char tag[kTagSize];
  // The tag is copied out because the blob is a read-only view.
  std::copy_n(in + size, kTagSize, tag);

  std::string data(size, '\0');
  // The decrypted bytes are wiped on every return until Keep is called.
  WipedOnFailure wipe(data);
  const CipherContext ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.Bytes().data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(blob), kHeaderSize) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(data), &length, in, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    return base::Fail(OpenSslError("AES-256-GCM"));
  }
  // The tag is verified here. Failure means a wrong key or altered bytes, and OpenSSL's queued
  // error is replaced by a plain message.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(data) + length, &length) != 1) {
    ERR_clear_error();
    return base::Fail("protected data damaged, or protected under another key");
  }
  // Plaintext is released only after the tag has been verified.
  wipe.Keep();
  return data;
}

}  // namespace stintra::syscalls::posix
