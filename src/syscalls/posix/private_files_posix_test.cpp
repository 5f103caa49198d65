// Owner-only permissions of private folders and files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "syscalls/private_files.h"
#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits; a failed stat is recorded as a test failure and gives 0.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Setting umask to 0 removes nothing from the requested modes, so any looser mode would show. All
// three calls run before the umask is restored, and the checks come only after it.
TEST(PrivateFilesPosixTest, FoldersAre0700AndFiles0600WhateverTheUmask) {
  const testing::IsolatedUser user;
  const mode_t old = umask(0);
  const fs::path dir = fs::path(user.ConfigDir()) / "Stintra" / "monitor-app";
  const auto folders = CreatePrivateFolders(dir.string());
  const auto written = WritePrivateFileAtomically((dir / "a.json").string(), "{}");
  const auto created = CreatePrivateFile((dir / "b.jsonl").string());
  umask(old);
  ASSERT_TRUE(folders) << folders.error().Message();
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_TRUE(created) << created.error().Message();
  // The "Stintra" folder, made along the way by the same call, must also be 0700.
  EXPECT_EQ(ModeOf(dir.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "a.json"), 0600u);
  EXPECT_EQ(ModeOf(dir / "b.jsonl"), 0600u);
}

}  // namespace
}  // namespace stintra::syscalls
