// The contract of the process list that every backend meets, checked on this test's own
// process.

#include "syscalls/process_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "syscalls/current_process.h"

namespace stintra::syscalls {
namespace {

using ::testing::Contains;
using ::testing::Not;

std::string OwnExecutableName() {
  auto path = ExecutablePath();
  EXPECT_TRUE(path) << path.error().Message();
  const std::string& p = path ? *path : std::string();
  return p.substr(p.find_last_of("/\\") + 1);
}

std::vector<std::uint32_t> PidsOf(const ProcessesByName& found, const std::string& name) {
  auto it = found.find(name);
  return it == found.end() ? std::vector<std::uint32_t>{} : it->second;
}

TEST(ProcessListTest, FindsThisProcessByItsExactExecutableName) {
  const std::string name = OwnExecutableName();
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  ASSERT_NE(upper, name);
  const std::uint32_t self = CurrentProcessId();

  struct Case {
    std::string name;
    bool listed;
  };
  const std::vector<Case> cases = {
      {name, true},
      {upper, false},           // case matters
      {name.substr(1), false},  // the whole name, not a part of it
      {"no-such-simulator.exe", false},
  };
  std::vector<std::string> names;
  for (const Case& c : cases)
    names.push_back(c.name);

  auto found = GetProcessesByName(names);
  ASSERT_TRUE(found) << found.error().Message();
  for (const Case& c : cases) {
    if (c.listed) {
      EXPECT_THAT(PidsOf(*found, c.name), Contains(self)) << c.name;
    } else {
      EXPECT_THAT(PidsOf(*found, c.name), Not(Contains(self))) << c.name;
    }
  }
  EXPECT_FALSE(found->contains("no-such-simulator.exe"));
  for (const auto& [listed, pids] : *found) {
    EXPECT_THAT(names, Contains(listed)) << "unrequested name in the result";
    EXPECT_FALSE(pids.empty()) << listed;
  }
}

TEST(ProcessListTest, NoNamesFindNothing) {
  auto none = GetProcessesByName({});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(ProcessDiscoveryErrorTest, RecognisedThroughWrapping) {
  const base::Error e = base::Error::Wrap("failed to discover instances",
                                          base::Error::Of(kErrProcessDiscoveryUnsupported));
  EXPECT_TRUE(e.Is(kErrProcessDiscoveryUnsupported));
  EXPECT_EQ(e.Message(),
            "failed to discover instances: process discovery unsupported on this platform");
}

}  // namespace
}  // namespace stintra::syscalls
