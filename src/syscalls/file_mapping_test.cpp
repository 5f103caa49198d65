// The contract of named mappings that every backend meets; the mappings are published as a
// simulator publishes them (testing/fixture.h).

#include "syscalls/file_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

using testing::Failure;
using ::testing::HasSubstr;
using testing::PublishedMapping;
using testing::RegionSizeOfView;
using testing::SystemText;
using testing::UniqueMappingName;

// Views exactly `size` bytes at `view` as text, so the comparison covers every byte, zeros
// included.
std::string_view Bytes(const void* view, std::size_t size) {
  return {static_cast<const char*>(view), size};
}

// Gives the address `offset` bytes into a view, to read what the publisher wrote there.
const char* At(const void* view, std::size_t offset) {
  return static_cast<const char*>(view) + offset;
}

// The simulators' own naming styles: a session prefix with a backslash, '$' delimiters.
class NamedMappingTest : public ::testing::TestWithParam<std::string_view> {};

// Publishes 3000 'x' bytes under a unique form of the parameter's name, then opens the mapping,
// maps all of it with size 0 and reads the bytes back.
TEST_P(NamedMappingTest, OpensMapsAndReadsThePublishedBytes) {
  const std::string contents(3000, 'x');
  PublishedMapping published(UniqueMappingName(GetParam()), contents);

  auto handle = OpenFileMapping(published.Name());
  ASSERT_TRUE(handle) << handle.error().Message();
  // 0 marks "nothing open", so a successful open must never return it.
  EXPECT_NE(*handle, 0u);
  auto view = MapViewOfFile(*handle, 0);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(Bytes(*view, contents.size()), contents);

  // The view keeps working without the handle, and shows what the publisher writes later.
  ASSERT_TRUE(CloseHandle(*handle));
  // This is written after the handle is closed. The view must show "live" at offset 10, which
  // proves it maps the shared bytes and not a copy of them.
  published.Write(10, "live");
  EXPECT_EQ(Bytes(At(*view, 10), 4), "live");

  // value_or(0) turns a failed query into a mismatch instead of a crash. RegionSizeOfView gives
  // what this backend reports for a 3000-byte view.
  EXPECT_EQ(VirtualQueryRegionSize(*view).value_or(0), RegionSizeOfView(contents.size()));
  EXPECT_TRUE(UnmapViewOfFile(*view));
}

// Runs once for each of the four names: a session prefix, '$' delimiters, both together, and a
// plain name.
INSTANTIATE_TEST_SUITE_P(Names, NamedMappingTest,
                         ::testing::Values("Local\\acpmf_physics", "$rFactor2SMMP_Telemetry$",
                                           "Global\\$rFactor2SMMP_Scoring$", "plain"));

// A simulator publishes its buffers under a plain name or under the same name in the global
// namespace; readers try both in turn.
TEST(FileMappingTest, TheGlobalNameIsADifferentMapping) {
  const std::string plain = UniqueMappingName("$rFactor2SMMP_Scoring$");
  PublishedMapping published("Global\\" + plain, "scoring");

  auto missing = OpenFileMapping(plain);
  ASSERT_FALSE(missing) << "the plain name opened the global mapping";
  EXPECT_EQ(missing.error().Message(),
            "OpenFileMappingW failed (" + SystemText(Failure::kNoSuchObject) + ")");

  auto handle = OpenFileMapping(published.Name());
  ASSERT_TRUE(handle) << handle.error().Message();
  auto view = MapViewOfFile(*handle, 0);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(Bytes(*view, 7), "scoring");
  EXPECT_TRUE(UnmapViewOfFile(*view));
  EXPECT_TRUE(CloseHandle(*handle));
}

// Maps one mapping twice, once whole (5000 bytes) and once for its first 100 bytes. Each view must
// report its own region size.
TEST(FileMappingTest, TwoViewsOfOneMappingLiveApart) {
  PublishedMapping published(UniqueMappingName("Local\\acpmf_graphics"), std::string(5000, 'g'));
  auto handle = OpenFileMapping(published.Name());
  ASSERT_TRUE(handle) << handle.error().Message();
  auto whole = MapViewOfFile(*handle, 0);
  auto part = MapViewOfFile(*handle, 100);
  ASSERT_TRUE(whole && part);
  EXPECT_NE(*whole, *part);
  EXPECT_EQ(VirtualQueryRegionSize(*whole).value_or(0), RegionSizeOfView(5000));
  EXPECT_EQ(VirtualQueryRegionSize(*part).value_or(0), RegionSizeOfView(100));

  // The whole view is unmapped and the handle closed, yet the 100-byte view still reads live data:
  // "new" overwrites bytes 0 to 2, so the first four bytes read "newg".
  ASSERT_TRUE(UnmapViewOfFile(*whole));
  ASSERT_TRUE(CloseHandle(*handle));
  published.Write(0, "new");
  EXPECT_EQ(Bytes(*part, 4), "newg");
  EXPECT_TRUE(UnmapViewOfFile(*part));
}

// The name is a published name, then a zero, then "rest". Cutting the name at the zero would open
// the published mapping, so the call must refuse instead.
TEST(FileMappingTest, NameWithAZeroCharacterIsRefusedNotCut) {
  PublishedMapping prefix(UniqueMappingName("Local\\cut"), "data");
  const std::string name = prefix.Name() + std::string(1, '\0') + "rest";
  auto handle = OpenFileMapping(name);
  ASSERT_FALSE(handle) << "opened the mapping named by the part before the zero";
  EXPECT_THAT(handle.error().Message(), HasSubstr("zero character"));
}

// MapViewOfFile and CloseHandle must both refuse handle 0 with the system's invalid-handle text.
TEST(FileMappingTest, HandleZeroNamesNothing) {
  const std::string invalid = SystemText(Failure::kInvalidHandle);
  auto view = MapViewOfFile(0, 0);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Message(), "MapViewOfFile failed (" + invalid + ")");
  auto closed = CloseHandle(0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "CloseHandle failed (" + invalid + ")");
}

}  // namespace
}  // namespace stintra::syscalls
