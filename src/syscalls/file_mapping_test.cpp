#include "syscalls/file_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "syscalls/posix/shm_fixture.h"

namespace stintra::syscalls {
namespace {

using ::testing::HasSubstr;
using testing::ShmObject;
using ::testing::StartsWith;
using testing::UniqueMappingName;

std::string_view Bytes(const void* view, std::size_t size) {
  return {static_cast<const char*>(view), size};
}

// The simulators' own naming styles: a session prefix with a backslash, '$' delimiters.
class NamedMappingTest : public ::testing::TestWithParam<std::string_view> {};

TEST_P(NamedMappingTest, OpensMapsAndReadsThePublishedBytes) {
  const std::string contents(3000, 'x');
  ShmObject object(UniqueMappingName(GetParam()), contents);

  auto handle = OpenFileMapping(object.Name());
  ASSERT_TRUE(handle) << handle.error().Message();
  EXPECT_NE(*handle, 0u);
  auto view = MapViewOfFile(*handle, 0);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(Bytes(*view, contents.size()), contents);

  // The view keeps working without the handle, and shows what the publisher writes later.
  ASSERT_TRUE(CloseHandle(*handle));
  object.Write(10, "live");
  EXPECT_EQ(Bytes(static_cast<const char*>(*view) + 10, 4), "live");

  auto size = VirtualQueryRegionSize(*view);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(*size, contents.size());
  auto rest = VirtualQueryRegionSize(static_cast<const char*>(*view) + 1000);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, contents.size() - 1000);

  ASSERT_TRUE(UnmapViewOfFile(*view));
  auto after = VirtualQueryRegionSize(*view);
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Message(), StartsWith("VirtualQuery failed: "));
  auto again = UnmapViewOfFile(*view);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "UnmapViewOfFile failed (Invalid argument)");
}

INSTANTIATE_TEST_SUITE_P(Names, NamedMappingTest,
                         ::testing::Values("Local\\acpmf_physics", "$rFactor2SMMP_Telemetry$",
                                           "Global\\$rFactor2SMMP_Scoring$", "plain"));

TEST(FileMappingTest, ViewOfAGivenSizeCoversOnlyThatSize) {
  ShmObject object(UniqueMappingName("sized"), std::string(5000, 'y'));
  auto handle = OpenFileMapping(object.Name());
  ASSERT_TRUE(handle) << handle.error().Message();
  auto view = MapViewOfFile(*handle, 100);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(VirtualQueryRegionSize(*view).value_or(0), 100u);
  EXPECT_TRUE(UnmapViewOfFile(*view));
  EXPECT_TRUE(CloseHandle(*handle));
}

TEST(FileMappingTest, OpenFailuresCarryTheSystemText) {
  auto missing = OpenFileMapping(UniqueMappingName("Local\\missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "OpenFileMappingW failed (No such file or directory)");
}

TEST(FileMappingTest, NameWithAZeroCharacterIsRefusedNotCut) {
  ShmObject prefix(UniqueMappingName("Local\\cut"), "data");
  const std::string name = prefix.Name() + std::string(1, '\0') + "rest";
  auto handle = OpenFileMapping(name);
  ASSERT_FALSE(handle) << "opened the mapping named by the part before the zero";
  EXPECT_THAT(handle.error().Message(), HasSubstr("zero character"));
}

TEST(FileMappingTest, MappingFailuresCarryTheSystemText) {
  ShmObject empty(UniqueMappingName("empty"), "");
  ShmObject small(UniqueMappingName("small"), "0123456789");
  auto empty_handle = OpenFileMapping(empty.Name());
  auto small_handle = OpenFileMapping(small.Name());
  ASSERT_TRUE(empty_handle && small_handle);

  struct Case {
    const char* what;
    Handle handle;
    std::size_t size;
    const char* message;
  };
  const Case cases[] = {
      {"no handle", 0, 0, "MapViewOfFile failed (Bad file descriptor)"},
      {"out of range handle", static_cast<Handle>(INT_MAX) + 1, 0,
       "MapViewOfFile failed (Bad file descriptor)"},
      {"empty object", *empty_handle, 0, "MapViewOfFile failed (Invalid argument)"},
      {"larger than the object", *small_handle, 11, "MapViewOfFile failed (Invalid argument)"},
  };
  for (const Case& c : cases) {
    auto view = MapViewOfFile(c.handle, c.size);
    ASSERT_FALSE(view) << c.what;
    EXPECT_EQ(view.error().Message(), c.message) << c.what;
  }
  EXPECT_TRUE(CloseHandle(*empty_handle));
  EXPECT_TRUE(CloseHandle(*small_handle));
}

TEST(FileMappingTest, UnknownAddressesAndHandlesAreErrors) {
  int not_a_view = 0;
  auto size = VirtualQueryRegionSize(&not_a_view);
  ASSERT_FALSE(size);
  EXPECT_THAT(size.error().Message(), StartsWith("VirtualQuery failed: "));
  auto unmap = UnmapViewOfFile(&not_a_view);
  ASSERT_FALSE(unmap);
  EXPECT_EQ(unmap.error().Message(), "UnmapViewOfFile failed (Invalid argument)");

  ShmObject object(UniqueMappingName("closing"), "x");
  auto handle = OpenFileMapping(object.Name());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(CloseHandle(*handle));
  for (Handle h : {*handle, Handle{0}}) {
    auto closed = CloseHandle(h);
    ASSERT_FALSE(closed) << h;
    EXPECT_EQ(closed.error().Message(), "CloseHandle failed (Bad file descriptor)");
  }
}

}  // namespace
}  // namespace stintra::syscalls
