#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "syscalls/current_process.h"
#include "syscalls/file_version.h"

namespace stintra::syscalls {
namespace {

using ::testing::HasSubstr;

// The test build puts a resource-only DLL whose version resource says 2.3.0.1 beside the test
// program (win32/version_fixture.rc).
std::string BesideThisProgram(const std::string& file) {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe) << exe.error().Message();
  const std::string& path = exe ? *exe : std::string();
  return path.substr(0, path.find_last_of('\\') + 1) + file;
}

TEST(FileVersionTest, ReadsTheFixedFileVersion) {
  struct Case {
    std::string path;
    const char* version;
  };
  const Case cases[] = {
      {BesideThisProgram("version_fixture.dll"), "2.3.0.1"},
      {BesideThisProgram("syscalls_test.exe"), ""},                    // no version resource
      {BesideThisProgram("rFactor2SharedMemoryMapPlugin64.dll"), ""},  // no such file
  };
  for (const Case& c : cases) {
    auto version = FileVersion(c.path);
    ASSERT_TRUE(version) << c.path << ": " << version.error().Message();
    EXPECT_EQ(*version, c.version) << c.path;
  }
}

TEST(FileVersionTest, APathWithAZeroCharacterIsRefused) {
  auto version = FileVersion(BesideThisProgram("version_fixture.dll") + std::string(1, '\0'));
  ASSERT_FALSE(version);
  EXPECT_THAT(version.error().Message(), HasSubstr("zero character"));
}

}  // namespace
}  // namespace stintra::syscalls
