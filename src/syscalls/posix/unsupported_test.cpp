// Concerns that exist only on Windows say so, recognisably, through any wrapping.

#include <gtest/gtest.h>

#include "syscalls/registry.h"

namespace stintra::syscalls {
namespace {

TEST(UnsupportedTest, RegistryOperationsAreUnsupported) {
  auto key = UserRegistryKey::Open("Software\\Valve\\Steam");
  ASSERT_FALSE(key);
  const base::Status results[] = {
      base::Fail(key.error()),
      WriteUserRegistryString("Software\\Stintra", "name", "value"),
      DeleteUserRegistryKey("Software\\Stintra"),
  };
  for (const base::Status& result : results) {
    ASSERT_FALSE(result);
    const base::Error e = base::Error::Wrap("open Steam registry key", result.error());
    EXPECT_TRUE(e.Is(kErrRegistryUnsupported));
    EXPECT_EQ(e.Message(), "open Steam registry key: registry unsupported on this platform");
  }
}

}  // namespace
}  // namespace stintra::syscalls
