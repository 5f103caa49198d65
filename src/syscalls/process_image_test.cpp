#include "syscalls/process_image.h"

#include <gtest/gtest.h>

#include "syscalls/current_process.h"
#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

using testing::Failure;
using testing::SystemText;

TEST(ProcessImagePathTest, OfThisProcessIsItsExecutable) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  auto image = ProcessImagePath(CurrentProcessId());
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(*image, *exe);
}

TEST(ProcessImagePathTest, AProcessThatDoesNotRunGivesTheSystemsText) {
  auto image = ProcessImagePath(0xFFFFFFF0u);
  ASSERT_FALSE(image) << *image;
  EXPECT_EQ(image.error().Message(), SystemText(Failure::kNoSuchProcess));
}

}  // namespace
}  // namespace stintra::syscalls
