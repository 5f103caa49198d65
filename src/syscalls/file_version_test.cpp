// The hand-made DLL images read the same through every backend: the system's version API on
// Windows, the reader of the file's own bytes elsewhere.

#include "syscalls/file_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "syscalls/testing/file_version_image.h"
#include "syscalls/testing/unique_name.h"

namespace stintra::syscalls {
namespace {

using testing::BuildPEImage;
using testing::PEImageOptions;

// Each case writes the built image to a uniquely named .dll in the temp folder, reads its version,
// and removes the file before asserting, so a failing case leaves no file behind.
TEST(FileVersionTest, ReadsTheFixedFileVersionOfAHandMadeImage) {
  struct Case {
    const char* name;
    PEImageOptions options;
    const char* version;
  };
  const Case cases[] = {
      {"PE32+", {}, "2.3.0.1"},
      {"PE32", {.pe32Plus = false}, "2.3.0.1"},
      {"large parts", {.fileVersion = {65535, 0, 12, 7}}, "65535.0.12.7"},
      {"no version resource", {.withVersion = false}, ""},
      {"no resources", {.withResources = false}, ""},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                       (testing::UniqueMappingName("version") + ".dll");
    const std::vector<std::byte> image = BuildPEImage(c.options);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    auto version = FileVersion(path.string());
    std::filesystem::remove(path);
    ASSERT_TRUE(version) << c.name << ": " << version.error().Message();
    EXPECT_EQ(*version, c.version) << c.name;
  }
}

}  // namespace
}  // namespace stintra::syscalls
