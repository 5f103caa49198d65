/*
 * Checks that wrapping keeps an error's kind reachable through Is, that formatting prints only the
 * message, and that Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace stintra::base {
namespace {

// Is compares kinds by address, so these are separate identities.
constexpr ErrorKind kErrSample{"sample failure"};
constexpr ErrorKind kErrOther{"other failure"};

Result<int> Parse(bool ok) {
  if (!ok) return Fail(kErrSample);
  return 42;
}

TEST(ErrorTest, WrapPrefixesAndKeepsIdentity) {
  // Messages grow outward with each wrap, while Cause steps one level inward.
  Error e = Error::Wrap("outer", Error::Wrap("inner", Error::Of(kErrSample)));
  EXPECT_EQ(e.Message(), "outer: inner: sample failure");
  EXPECT_TRUE(e.Is(kErrSample));
  EXPECT_FALSE(e.Is(kErrOther));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "inner: sample failure");
}

TEST(ErrorTest, WrapMessageKeepsIdentityWithOwnText) {
  Error e = Error::WrapMessage("open file mapping \"x\": sample failure", Error::Of(kErrSample));
  EXPECT_TRUE(e.Is(kErrSample));
  EXPECT_EQ(fmt::format("{}", e), "open file mapping \"x\": sample failure");
}

TEST(ErrorTest, PlainErrorsHaveNoIdentity) {
  // The text matches kErrSample, but an error built from a plain message has no kind.
  EXPECT_FALSE(Error("sample failure").Is(kErrSample));
  EXPECT_FALSE(Errorf("code {}", 7).Is(kErrSample));
  EXPECT_EQ(Errorf("code {}", 7).Message(), "code 7");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(Parse(true).value(), 42);
  auto failed = Parse(false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrSample));
}

}  // namespace
}  // namespace stintra::base
