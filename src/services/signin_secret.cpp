#include "services/signin_secret.h"

#include <openssl/sha.h>

#include <array>

#include "services/secret_text.h"

namespace stintra::services {

base::Result<SigninSecret> NewSigninSecret() {
  auto state = RandomSecretText();
  if (!state) return base::Fail(base::Error::Wrap("create sign-in secret", state.error()));
  auto verifier = RandomSecretText();
  if (!verifier) return base::Fail(base::Error::Wrap("create sign-in secret", verifier.error()));
  std::string challenge = PkceChallenge(*verifier);
  return SigninSecret{std::move(*state), std::move(*verifier), std::move(challenge)};
}

std::string PkceChallenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return Base64Url(digest.data(), digest.size());
}

}  // namespace stintra::services
