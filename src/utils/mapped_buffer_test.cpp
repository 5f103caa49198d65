/*
 * Exercises MappedBuffer against real shared-memory objects created through a POSIX fixture under
 * unique names, so concurrent runs never open each other's objects. The tests cover candidate
 * order and error text, the cycle from unmapped to mapped to closed and back again, repeated
 * MapFile calls, clamping in View, retrying after a failed view mapping, and the transfer of
 * ownership by moves.
 */
#include "utils/mapped_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "syscalls/file_mapping.h"
#include "syscalls/posix/shm_fixture.h"

namespace stintra::utils {
namespace {

using syscalls::testing::ShmObject;
using syscalls::testing::UniqueMappingName;
using ::testing::HasSubstr;

// The caller keeps `size` within the mapped object, since the bytes are read directly.
std::string_view Text(const void* view, std::size_t size) {
  return {static_cast<const char*>(view), size};
}

// True while `view` is a live mapping of this process.
bool IsMapped(const void* view) {
  // Relies on the region query failing for an address that is no longer mapped.
  return syscalls::VirtualQueryRegionSize(view).has_value();
}

TEST(MappedBufferTest, SecondCandidateOpensAndBecomesTheFileName) {
  const std::string missing = UniqueMappingName("$rFactor2SMMP_Scoring$");
  ShmObject global(UniqueMappingName("Global\\$rFactor2SMMP_Scoring$"), "scoring");
  MappedBuffer buffer({missing, global.Name()});
  // Before MapFile, the first candidate is reported even though it will never open.
  EXPECT_EQ(buffer.FileName(), missing);

  ASSERT_TRUE(buffer.MapFile());
  EXPECT_EQ(buffer.FileName(), global.Name());
  ASSERT_NE(buffer.GetPtr(), nullptr);
  EXPECT_EQ(Text(buffer.GetPtr(), 7), "scoring");
  EXPECT_EQ(buffer.RegionSize().value_or(0), 7u);
}

// Neither name exists, so the error must name only the last one.
TEST(MappedBufferTest, NoCandidateGivesTheLastNamesError) {
  const std::string first = UniqueMappingName("Local\\first");
  const std::string suffix = UniqueMappingName("last");
  const std::string last = "Local\\" + suffix;
  MappedBuffer buffer({first, last});

  auto mapped = buffer.MapFile();
  ASSERT_FALSE(mapped);
  // The name is printed quoted and escaped, so its single backslash shows as two. The C++ literal
  // writes that pair as four.
  EXPECT_EQ(mapped.error().Message(),
            "open file mapping \"Local\\\\" + suffix +
                "\": OpenFileMappingW failed (No such file or directory)");
  ASSERT_NE(mapped.error().Cause(), nullptr);
  EXPECT_EQ(mapped.error().Cause()->Message(),
            "OpenFileMappingW failed (No such file or directory)");
  EXPECT_EQ(buffer.GetPtr(), nullptr);
  // A failed search leaves the file name at the first candidate, not the last one tried.
  EXPECT_EQ(buffer.FileName(), first);
}

TEST(MappedBufferTest, UnusableNamesFailClearly) {
  ShmObject prefix(UniqueMappingName("Local\\acpmf_static"), "static");
  // The prefix object exists, so a name cut short at the zero character would open it. The case
  // expects a failure that names the zero character instead.
  const std::string with_zero = prefix.Name() + std::string(1, '\0') + "x";
  struct Case {
    const char* what;
    std::vector<std::string> names;
    const char* message_part;
  };
  const Case cases[] = {
      {"zero character", {with_zero}, "zero character"},
      {"no candidates", {}, "open file mapping: no candidate names"},
  };
  for (const Case& c : cases) {
    MappedBuffer buffer(c.names);
    auto mapped = buffer.MapFile();
    ASSERT_FALSE(mapped) << c.what;
    EXPECT_THAT(mapped.error().Message(), HasSubstr(c.message_part)) << c.what;
    EXPECT_EQ(buffer.GetPtr(), nullptr) << c.what;
  }
}

TEST(MappedBufferTest, MapFileTwiceKeepsTheOneView) {
  ShmObject object(UniqueMappingName("Local\\acpmf_physics"), "physics");
  MappedBuffer buffer({object.Name()});
  ASSERT_TRUE(buffer.MapFile());
  const void* view = buffer.GetPtr();
  ASSERT_TRUE(buffer.MapFile());
  // The second call finds both handle and view in place and returns the same pointer.
  EXPECT_EQ(buffer.GetPtr(), view);
}

TEST(MappedBufferTest, NothingMappedBeforeMapFileOrAfterClose) {
  ShmObject object(UniqueMappingName("Local\\acpmf_graphics"), "graphics");
  MappedBuffer buffer({object.Name()});
  // Two rounds show that Close keeps the candidates, so the same buffer opens again.
  for (int round = 0; round < 2; ++round) {
    // Close on a buffer that is not open changes nothing.
    buffer.Close();
    EXPECT_EQ(buffer.GetPtr(), nullptr);
    auto size = buffer.RegionSize();
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().Message(), "buffer not mapped");
    auto view = buffer.View(8);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().Message(), "buffer not mapped");

    ASSERT_TRUE(buffer.MapFile()) << "round " << round;
    const void* mapped = buffer.GetPtr();
    EXPECT_EQ(Text(mapped, 8), "graphics");
    buffer.Close();
    // Checks that Close actually unmapped the view, not merely cleared the pointer.
    EXPECT_FALSE(IsMapped(mapped)) << "Close left the view mapped";
  }
}

TEST(MappedBufferTest, ViewStopsAtTheEndOfTheRegion) {
  ShmObject object(UniqueMappingName("short"), std::string(100, 'z'));
  MappedBuffer buffer({object.Name()});
  ASSERT_TRUE(buffer.MapFile());
  for (const auto& [expected, length] :
       {std::pair<std::size_t, std::size_t>{4096, 100}, {100, 100}, {10, 10}, {0, 0}}) {
    auto view = buffer.View(expected);
    ASSERT_TRUE(view) << view.error().Message();
    EXPECT_EQ(view->size(), length) << expected;
    EXPECT_EQ(view->data(), buffer.GetPtr());
  }
}

TEST(MappedBufferTest, FailedMappingKeepsTheHandleForTheRetry) {
  // An empty object opens but cannot be viewed, so the first MapFile fails at the view step.
  ShmObject object(UniqueMappingName("late"), "");
  MappedBuffer buffer({object.Name()});
  auto mapped = buffer.MapFile();
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().Message(), "MapViewOfFile failed (Invalid argument)");
  EXPECT_EQ(buffer.FileName(), object.Name());

  // With the name gone, only the handle already held can still reach the object.
  object.Unlink();
  object.Resize(16);
  object.Write(0, "ready");
  // This success proves that the retry reused the held handle rather than looking up the name
  // again.
  ASSERT_TRUE(buffer.MapFile());
  EXPECT_EQ(Text(buffer.GetPtr(), 5), "ready");
}

TEST(MappedBufferTest, OwnershipMovesAndTheOwnerUnmaps) {
  ShmObject object(UniqueMappingName("owned"), "owned");
  const void* view = nullptr;
  {
    MappedBuffer first({object.Name()});
    ASSERT_TRUE(first.MapFile());
    view = first.GetPtr();
    MappedBuffer second(std::move(first));
    EXPECT_EQ(second.GetPtr(), view);
    {
      MappedBuffer third({"unused"});
      // third never opened its own candidate, so the Close inside the assignment releases nothing.
      third = std::move(second);
      EXPECT_EQ(third.GetPtr(), view);
    }
    // first and second still exist here but were moved from, so destroying third must have
    // unmapped the view.
    EXPECT_FALSE(IsMapped(view)) << "the last owner did not unmap";
  }
}

}  // namespace
}  // namespace stintra::utils
