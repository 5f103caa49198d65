// What only the POSIX stand-in for named mappings does: shared memory objects can be empty or
// shorter than asked for, and this backend keeps track of its own views.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "syscalls/file_mapping.h"
#include "syscalls/posix/shm_fixture.h"

namespace stintra::syscalls {
namespace {

using testing::ShmObject;
using ::testing::StartsWith;
using testing::UniqueMappingName;

TEST(PosixFileMappingTest, MappingFailuresCarryTheSystemText) {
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

// Windows counts a region from the page that holds the address; here it is counted from the
// address itself, which is never more than can be read.
TEST(PosixFileMappingTest, RegionSizeCountsFromTheAddress) {
  ShmObject object(UniqueMappingName("region"), std::string(3000, 'r'));
  auto handle = OpenFileMapping(object.Name());
  ASSERT_TRUE(handle);
  auto view = MapViewOfFile(*handle, 0);
  ASSERT_TRUE(view);
  const char* start = static_cast<const char*>(*view);
  for (std::size_t offset : {0, 1, 1000, 2999}) {
    EXPECT_EQ(VirtualQueryRegionSize(start + offset).value_or(0), 3000 - offset) << offset;
  }
  EXPECT_FALSE(VirtualQueryRegionSize(start + 3000));
  EXPECT_TRUE(UnmapViewOfFile(*view));
  EXPECT_TRUE(CloseHandle(*handle));
}

TEST(PosixFileMappingTest, OnlyItsOwnViewsAreKnown) {
  int not_a_view = 0;
  auto size = VirtualQueryRegionSize(&not_a_view);
  ASSERT_FALSE(size);
  EXPECT_THAT(size.error().Message(), StartsWith("VirtualQuery failed: "));
  auto unmap = UnmapViewOfFile(&not_a_view);
  ASSERT_FALSE(unmap);
  EXPECT_EQ(unmap.error().Message(), "UnmapViewOfFile failed (Invalid argument)");

  ShmObject object(UniqueMappingName("unmapped"), "x");
  auto handle = OpenFileMapping(object.Name());
  ASSERT_TRUE(handle);
  auto view = MapViewOfFile(*handle, 0);
  ASSERT_TRUE(view);
  ASSERT_TRUE(UnmapViewOfFile(*view));
  EXPECT_FALSE(VirtualQueryRegionSize(*view));
  EXPECT_FALSE(UnmapViewOfFile(*view));
  EXPECT_TRUE(CloseHandle(*handle));
}

}  // namespace
}  // namespace stintra::syscalls
