// Private files: created owner-only and replaced whole.

#include "syscalls/private_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// On Windows the isolated user is the prefix's own profile, which outlives a run: each test
// works in a folder of its own and removes it again.
class PrivateFilesTest : public ::testing::Test {
 protected:
  ~PrivateFilesTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const testing::IsolatedUser user_;
  const fs::path root_ =
      fs::path(user_.ConfigDir()) / ("Stintra-" + std::to_string(std::random_device()()));
  const fs::path dir_ = root_ / "deeper";
};

TEST_F(PrivateFilesTest, FoldersAreCreatedWithTheirParents) {
  ASSERT_TRUE(CreatePrivateFolders(dir_.string()));
  EXPECT_TRUE(fs::is_directory(dir_));
  // Creating them again is no error.
  EXPECT_TRUE(CreatePrivateFolders(dir_.string()));
}

TEST_F(PrivateFilesTest, AFileInTheWayOfAFolderIsAnError) {
  ASSERT_TRUE(CreatePrivateFolders(dir_.parent_path().string()));
  std::ofstream(dir_) << "x";
  EXPECT_FALSE(CreatePrivateFolders(dir_.string()));
}

TEST_F(PrivateFilesTest, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(CreatePrivateFolders(dir_.string()));
  const fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(WritePrivateFileAtomically(file.string(), "a much longer first version"));
  ASSERT_TRUE(WritePrivateFileAtomically(file.string(), "second"));
  EXPECT_EQ(ReadAll(file), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PrivateFilesTest, AtomicWriteIntoAMissingFolderFailsAndChangesNothing) {
  const fs::path file = dir_ / "missing" / "settings.json";
  EXPECT_FALSE(WritePrivateFileAtomically(file.string(), "x"));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(PrivateFilesTest, CreateKeepsAnExistingFile) {
  ASSERT_TRUE(CreatePrivateFolders(dir_.string()));
  const fs::path file = dir_ / "cache.jsonl";
  ASSERT_TRUE(CreatePrivateFile(file.string()));
  EXPECT_EQ(fs::file_size(file), 0u);
  std::ofstream(file, std::ios::app | std::ios::binary) << "line\n";
  ASSERT_TRUE(CreatePrivateFile(file.string()));
  EXPECT_EQ(ReadAll(file), "line\n");
}

}  // namespace
}  // namespace stintra::syscalls
