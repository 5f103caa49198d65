// The user's folders and this process's identity, as every backend reports them.

#include "syscalls/user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "syscalls/computer_name.h"
#include "syscalls/current_process.h"
#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

namespace fs = std::filesystem;

TEST(UserFoldersTest, AreTheUsersConfigurationCacheAndDataFolders) {
  const testing::IsolatedUser user;
  auto config = UserConfigDir();
  auto cache = UserCacheDir();
  auto data = UserDataDir();
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_TRUE(cache) << cache.error().Message();
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*config, user.ConfigDir());
  EXPECT_EQ(*cache, user.CacheDir());
  EXPECT_EQ(*data, user.DataDir());
  EXPECT_NE(*config, *cache);
  EXPECT_TRUE(fs::path(*data).is_absolute()) << *data;
  EXPECT_TRUE(fs::path(*config).is_absolute()) << *config;
  EXPECT_TRUE(fs::path(*cache).is_absolute()) << *cache;
}

TEST(CurrentProcessTest, ExecutablePathNamesThisTestProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  const fs::path path(*exe);
  EXPECT_TRUE(path.is_absolute()) << *exe;
  EXPECT_EQ(path.stem(), "syscalls_test") << *exe;
  EXPECT_TRUE(fs::is_regular_file(path)) << *exe;
  EXPECT_NE(CurrentProcessId(), 0u);
}

TEST(ComputerNameTest, IsAPlainHostName) {
  auto name = ComputerName();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find_first_of(std::string(" \t\r\n\0", 5)), std::string::npos) << *name;
}

}  // namespace
}  // namespace stintra::syscalls
