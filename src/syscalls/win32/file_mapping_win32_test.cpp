// What only Windows does with named mappings: names must be valid UTF-8 to become UTF-16, and
// the system keeps track of views itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syscalls/file_mapping.h"
#include "syscalls/win32/system_error.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {
namespace {

using ::testing::StartsWith;

TEST(Win32FileMappingTest, ANameThatIsNotUtf8GivesTheConversionsError) {
  auto handle = OpenFileMapping("Local\\acpmf_\xff");
  ASSERT_FALSE(handle);
  EXPECT_THAT(handle.error().Message(), StartsWith("convert \"Local\\\\acpmf_\\xff\" to UTF-16: "));
}

TEST(Win32FileMappingTest, UnmappingWhatIsNotAViewGivesTheSystemsText) {
  int not_a_view = 0;
  auto unmapped = UnmapViewOfFile(&not_a_view);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().Message(),
            "UnmapViewOfFile failed (" + win32::SystemErrorText(ERROR_INVALID_ADDRESS) + ")");
}

}  // namespace
}  // namespace stintra::syscalls
