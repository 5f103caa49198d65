#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syscalls/registry.h"
#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

using testing::Failure;
using ::testing::HasSubstr;
using testing::SystemText;

// Each test works below a key of its own under HKEY_CURRENT_USER and removes it afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  ~RegistryTest() override { EXPECT_TRUE(DeleteUserRegistryKey(root_)); }

  const std::string root_ = testing::UniqueMappingName("Software\\StintraTest\\key");
};

TEST_F(RegistryTest, StringValuesReadBackAsWritten) {
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"SteamPath", "c:/program files (x86)/steam"},
      {"", "the key's default value"},
      {"Empty", ""},
      {"Unicode", "D:\\Spiele\\R\xc3\xa9glage \xe2\x80\x94 \xf0\x9f\x8f\x81"},
      {"Long", std::string(5000, 'L')},
  };
  const std::string path = root_ + "\\Valve\\Steam";
  for (const Case& c : cases)
    ASSERT_TRUE(WriteUserRegistryString(path, c.name, c.value)) << c.name;

  auto key = UserRegistryKey::Open(path);
  ASSERT_TRUE(key) << key.error().Message();
  for (const Case& c : cases) {
    auto value = key->ReadString(c.name);
    ASSERT_TRUE(value) << c.name << ": " << value.error().Message();
    EXPECT_EQ(*value, c.value) << c.name;
  }
}

TEST_F(RegistryTest, MissingKeysAndValuesGiveTheSystemsText) {
  const std::string not_found = SystemText(Failure::kNoSuchObject);
  auto missing_key = UserRegistryKey::Open(root_ + "\\Missing");
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error().Message(), not_found);

  ASSERT_TRUE(WriteUserRegistryString(root_, "Present", "yes"));
  auto key = UserRegistryKey::Open(root_);
  ASSERT_TRUE(key) << key.error().Message();
  auto missing_value = key->ReadString("SteamPath");
  ASSERT_FALSE(missing_value);
  EXPECT_EQ(missing_value.error().Message(), not_found);
}

TEST_F(RegistryTest, DeletingRemovesTheWholeTreeAndMayBeRepeated) {
  ASSERT_TRUE(WriteUserRegistryString(root_ + "\\a\\b", "v", "1"));
  ASSERT_TRUE(DeleteUserRegistryKey(root_));
  EXPECT_FALSE(UserRegistryKey::Open(root_));
  EXPECT_TRUE(DeleteUserRegistryKey(root_));
}

TEST_F(RegistryTest, NamesWithAZeroCharacterAreRefused) {
  const std::string cut = root_ + std::string(1, '\0') + "x";
  EXPECT_THAT(UserRegistryKey::Open(cut).error().Message(), HasSubstr("zero character"));
  EXPECT_THAT(WriteUserRegistryString(cut, "v", "1").error().Message(),
              HasSubstr("zero character"));
  EXPECT_THAT(WriteUserRegistryString(root_, "v", std::string("a\0b", 3)).error().Message(),
              HasSubstr("zero character"));
}

}  // namespace
}  // namespace stintra::syscalls
