#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "syscalls/file_version.h"
#include "syscalls/posix/file_version_pe.h"
#include "syscalls/testing/file_version_image.h"
#include "syscalls/testing/unique_name.h"

namespace stintra::syscalls {
namespace {

using testing::BuildPEImage;

std::string WriteTemp(const std::vector<std::byte>& bytes) {
  const std::string path = ::testing::TempDir() + testing::UniqueMappingName("version") + ".dll";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A fixed part without its signature is no fixed part.
TEST(FileVersionPosixTest, AFixedPartWithoutSignatureGivesNoVersion) {
  const std::vector<std::byte> image = BuildPEImage({.signature = 0x12345678});
  EXPECT_EQ(posix::FileVersionOfImage(image), "");
}

TEST(FileVersionPosixTest, FilesWithoutAnImageHaveNoVersion) {
  const std::string text = WriteTemp({std::byte{'M'}, std::byte{'Z'}, std::byte{'!'}});
  const std::string missing = ::testing::TempDir() + "rFactor2SharedMemoryMapPlugin64.dll";
  for (const std::string& path : {text, missing}) {
    auto version = FileVersion(path);
    ASSERT_TRUE(version) << path << ": " << version.error().Message();
    EXPECT_EQ(*version, "") << path;
  }
  std::filesystem::remove(text);
  EXPECT_THAT(FileVersion(std::string("a\0b", 3)).error().Message(),
              ::testing::HasSubstr("zero character"));
}

// Every prefix of an image cut before the end of its version resource either has no version or
// fails recognisably: a cut-off DLL never reads out of bounds or reports a made-up version.
TEST(FileVersionPosixTest, ACutImageNeverReadsPastItsEnd) {
  const std::vector<std::byte> image = BuildPEImage();
  const std::size_t versionEnd =
      testing::kResourceFileOffset + testing::kVersionDataOffset + testing::kVersionDataLength;
  int failures = 0;
  for (std::size_t size = 0; size < image.size(); ++size) {
    auto version = posix::FileVersionOfImage(std::span(image).first(size));
    if (version) {
      EXPECT_EQ(*version, size < versionEnd ? "" : "2.3.0.1") << size;
    } else {
      EXPECT_EQ(version.error().Message(), "GetFileVersionInfo failed") << size;
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);  // a resource section cut short is reported as unreadable
}

}  // namespace
}  // namespace stintra::syscalls
