#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::services {

// The secrets of one browser sign-in: `state` ties the callback link to the sign-in that asked
// for it, and the PKCE verifier (RFC 7636) ties the code exchange to this process, so a code
// another program obtained or intercepted cannot be spent here, nor ours elsewhere.
struct SigninSecret {
  std::string state;
  std::string verifier;   // sent with the code exchange only
  std::string challenge;  // S256 of the verifier, sent with the sign-in URL
};

// A fresh state and verifier (RandomSecretText each) and the verifier's challenge.
base::Result<SigninSecret> NewSigninSecret();

// The S256 challenge of `verifier`: unpadded base64url of its SHA-256.
std::string PkceChallenge(std::string_view verifier);

}  // namespace stintra::services
