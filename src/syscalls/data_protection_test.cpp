// The contract of data protection that every backend meets.

#include "syscalls/data_protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The user_ member lives for the whole test, so every protector the test makes works under that
// one user.
class DataProtectionTest : public ::testing::Test {
 protected:
  testing::IsolatedUser user_;
};

// Builds the 256 bytes 0x00 to 0xFF in order, so a round trip proves that zero bytes and high
// bytes survive, not only text.
std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Each case is protected and then unprotected by the same protector, and must come back byte for
// byte.
TEST_F(DataProtectionTest, WhatIsProtectedComesBackUnchanged) {
  struct Case {
    const char* what;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"tokens", R"({"at":"access-token-1","rt":"refresh-token-1","ate":1700000000})"},
      {"every byte value", AllByteValues()},
      {"a megabyte", std::string(1 << 20, 'm')},
  };
  const DataProtector protector;
  for (const Case& c : cases) {
    auto blob = protector.Protect(c.data);
    ASSERT_TRUE(blob) << c.what << ": " << blob.error().Message();
    // Short data is not searched for, since a few bytes can turn up in any blob by chance; for the
    // empty case HasSubstr would always match.
    if (c.data.size() > 8) {
      EXPECT_THAT(*blob, Not(HasSubstr(c.data))) << c.what;
    }
    auto back = protector.Unprotect(*blob);
    ASSERT_TRUE(back) << c.what << ": " << back.error().Message();
    EXPECT_EQ(*back, c.data) << c.what;
  }
}

// Two protections of the same tokens must differ. Yet a separate, new DataProtector for the same
// user must open each of them.
TEST_F(DataProtectionTest, EachProtectionIsFreshAndAnyProtectorOfTheUserOpensIt) {
  const std::string tokens = R"({"deviceApiKey":"key-1"})";
  auto first = DataProtector().Protect(tokens);
  auto second = DataProtector().Protect(tokens);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string& blob : {*first, *second}) {
    auto back = DataProtector().Unprotect(blob);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, tokens);
  }
}

TEST_F(DataProtectionTest, DataThatIsNotOursIsRefusedClearly) {
  const DataProtector protector;
  auto blob = protector.Protect("secret tokens");
  ASSERT_TRUE(blob) << blob.error().Message();
  std::string first_flipped = *blob;
  // Flipping one bit at each end damages both the front of the blob and its final bytes.
  first_flipped.front() ^= 0x01;
  std::string last_flipped = *blob;
  last_flipped.back() ^= 0x01;

  struct Case {
    const char* what;
    std::string blob;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain text", R"({"at":"a","rt":"r"})"},
      {"first byte changed", first_flipped},
      {"last byte changed", last_flipped},
      {"cut short", blob->substr(0, blob->size() - 1)},
      {"only the start", blob->substr(0, 8)},
  };
  for (const Case& c : cases) {
    auto opened = protector.Unprotect(c.blob);
    // If a case opens when it should not, the message shows what it opened as.
    ASSERT_FALSE(opened) << c.what << " opened as " << *opened;
    EXPECT_THAT(opened.error().Message(), StartsWith("CryptUnprotectData: ")) << c.what;
    // The message needs a reason after the prefix, so a bare "CryptUnprotectData: " fails the
    // test.
    EXPECT_GT(opened.error().Message().size(), std::string("CryptUnprotectData: ").size());
  }
}

}  // namespace
}  // namespace stintra::syscalls
