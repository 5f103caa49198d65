#include <openssl/evp.h>

#include <cstddef>
#include <memory>

#include "model/model.h"
#include "model/unicode.h"

namespace stintra::model {
namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a short key.
// The object is immutable and safe to share between threads; it lives as long as the process.
const EVP_MD* Sha1() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One reusable digest context per thread saves an allocation per key.
EVP_MD_CTX* ThreadCtx() {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// Lower-case hex of the SHA-1 of `text`; empty only when the crypto library fails.
std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const EVP_MD* md = Sha1();
  EVP_MD_CTX* ctx = ThreadCtx();
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &size) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(std::size_t{size} * 2, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string TrackIdentityKey(std::string_view sim, std::string_view trackName,
                             std::string_view layoutName, std::string_view nativeID) {
  constexpr std::string_view kNative = "native|";
  std::string text;
  text.reserve(kNative.size() + sim.size() + trackName.size() + layoutName.size() +
               nativeID.size() + 2);
  text += kNative;
  unicode::AppendTrimLower(sim, text);
  text += '|';
  const std::size_t native_at = text.size();
  unicode::AppendTrimLower(nativeID, text);
  if (text.size() == native_at) {
    // No native identifier (or only white space): key by name instead.
    text.replace(0, kNative.size(), "name|");
    unicode::AppendTrimLower(trackName, text);
  }
  text += '|';
  unicode::AppendTrimLower(layoutName, text);
  // An empty key (crypto library failure only) reads as "no key", like every zero value.
  return Sha1Hex(text);
}

std::string TrackIdentity::Key() const {
  return TrackIdentityKey(Sim, TrackName, LayoutName, NativeID);
}

}  // namespace stintra::model
