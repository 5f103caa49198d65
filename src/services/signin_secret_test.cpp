#include "services/signin_secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/secret_text.h"

namespace stintra::services {
namespace {

using ::testing::MatchesRegex;

TEST(SigninSecretTest, TheChallengeIsTheS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SigninSecretTest, EachSignInHasItsOwnUrlSafeSecrets) {
  const auto one = NewSigninSecret();
  const auto two = NewSigninSecret();
  ASSERT_TRUE(one && two);
  for (const auto* secret : {&*one, &*two}) {
    EXPECT_THAT(secret->state, MatchesRegex("[-_A-Za-z0-9]{43}"));
    EXPECT_THAT(secret->verifier, MatchesRegex("[-_A-Za-z0-9]{43}"));
    EXPECT_EQ(secret->challenge, PkceChallenge(secret->verifier));
    EXPECT_NE(secret->state, secret->verifier);
  }
  EXPECT_NE(one->state, two->state);
  EXPECT_NE(one->verifier, two->verifier);
}

TEST(SigninSecretTest, SecretsCompareWhole) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "ab"));
  EXPECT_FALSE(SameSecret("", "a"));
  EXPECT_TRUE(SameSecret("", ""));
}

}  // namespace
}  // namespace stintra::services
