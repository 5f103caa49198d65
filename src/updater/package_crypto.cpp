#include "updater/package_crypto.h"

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <vector>

namespace stintra::updater {

using base::Fail;

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Decodes standard base64 with padding; nothing when the text is not base64.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
    --size;
  }
  out.resize(size);
  return out;
}

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
  bool ok = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ok = impl_->ctx && EVP_DigestInit_ex2(impl_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

base::Status Sha256::Update(std::string_view data) {
  if (!impl_->ok || EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    return Fail("sha256: digest update failed");
  }
  return {};
}

base::Result<std::string> Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), digest, &size) != 1) {
    return Fail("sha256: digest failed");
  }
  impl_->ok = false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

base::Result<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(base::Errorf("open {:?} failed", path));
  }
  Sha256 digest;
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (auto ok =
            digest.Update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        !ok) {
      return Fail(std::move(ok.error()));
    }
  }
  if (in.bad()) {
    return Fail(base::Errorf("read {:?} failed", path));
  }
  return digest.FinishHex();
}

std::string SignedPackageMessage(std::string_view version, std::string_view sha256Hex) {
  return std::string(version) + "\n" + ToUpper(sha256Hex);
}

base::Status VerifyEd25519(std::string_view publicKey, std::string_view message,
                           std::string_view signature) {
  const auto key = DecodeBase64(publicKey);
  if (!key || key->size() != 32) {
    return Fail("the update public key is not a base64 Ed25519 key");
  }
  const auto sig = DecodeBase64(signature);
  if (!sig || sig->size() != 64) {
    return Fail("package signature is not a base64 Ed25519 signature");
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Fail("package signature check could not start");
  }
  if (EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    return Fail("package signature does not match the update public key");
  }
  return {};
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace stintra::updater
