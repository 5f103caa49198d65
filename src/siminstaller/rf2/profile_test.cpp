#include "siminstaller/rf2/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "siminstaller/rf2/variant.h"
#include "siminstaller/test_tree.h"

namespace stintra::siminstaller::rf2 {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A profile as the simulator writes it, with other plug-ins around ours.
constexpr std::string_view kRealProfile = R"({
	"rFactor2SharedMemoryMapPlugin64.dll":
	{
		" Enabled": 0,
		"DebugISIInternals": 0,
		"DedicatedServerMapGlobally": 0,
		"EnableDirectMemoryAccess": 0,
		"UnsubscribedBuffersMask": 160
	},
	"rf2la.dll":
	{
		" Enabled": 1,
		" Port": 56789,
		"Comment": "leave me as I am \u00e9"
	},
	"Stock Car Rules Plugin.dll":
	{
		" Enabled": 0,
		"ratio": 0.25,
		"tracks": ["Daytona", "Talladega"]
	},
	"Version": 3
})";

constexpr std::string_view kPlugin = "rFactor2SharedMemoryMapPlugin64.dll";

TEST(ProfileTest, EnabledMeansANumberOtherThanZero) {
  const std::pair<const char*, bool> cases[] = {
      {"0", false},        {"1", true},        {"2", true},        {"-1", true},
      {"0.0", false},      {"0.5", true},      {"-0", false},      {"1e0", true},
      {R"("0")", false},   {R"("00")", false}, {R"("1")", true},   {R"("0.0")", false},
      {R"("yes")", false}, {R"("")", false},   {R"(" 1")", false}, {"null", false},
      {"true", false},     {"false", false},   {"{}", false},      {"[1]", false},
  };
  for (const auto& [value, enabled] : cases) {
    EXPECT_EQ(EnabledValue(ordered_json::parse(value)), enabled) << value;
    auto fromProfile =
        PluginEnabledIn(std::string(R"({"A.dll": {" Enabled": )") + value + "}}", "A.dll");
    ASSERT_TRUE(fromProfile) << value << ": " << fromProfile.error().Message();
    EXPECT_EQ(*fromProfile, enabled) << value;
  }
}

TEST(ProfileTest, CheckReadsOnlyTheNamedPlugin) {
  const std::pair<std::string_view, bool> cases[] = {
      {kRealProfile, false},
      {R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 1}})", true},
      {R"({"other.dll": {" Enabled": 1}})", false},                           // no entry
      {R"({"rFactor2SharedMemoryMapPlugin64.dll": {"Enabled": 1}})", false},  // no space
      {R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 0, " Enabled": 1}})", true},
  };
  for (const auto& [profile, enabled] : cases) {
    auto result = PluginEnabledIn(profile, kPlugin);
    ASSERT_TRUE(result) << profile << ": " << result.error().Message();
    EXPECT_EQ(*result, enabled) << profile;
  }
}

TEST(ProfileTest, NotAnObjectIsAnError) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"[1, 2]", "expected object, got ["},
      {R"("text")", "expected object, got text"},
      {"null", "expected object, got <nil>"},
      {R"({"rFactor2SharedMemoryMapPlugin64.dll": 5})", "expected object, got 5"},
      {R"({"a": 1,})", "parse error"},
      {"", "parse error"},
      {R"({"a": 1} trailing)", "parse error"},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than 64 levels"},
  };
  for (const auto& [profile, message] : cases) {
    auto result = PluginEnabledIn(profile, kPlugin);
    ASSERT_FALSE(result) << profile;
    EXPECT_THAT(result.error().Message(), HasSubstr(message)) << profile;
    EXPECT_THAT(result.error().Message(), ::testing::Not(HasSubstr("json.exception")));
  }
}

TEST(ProfileTest, PatchRewritesOnlyTheSwitch) {
  auto patched = PatchPluginEnabled(R"({"A.dll": {" Enabled": 0, "x": 1}, "B": 5})", "A.dll", true);
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ(*patched,
            "{\n"
            "\t\"A.dll\":\n"
            "\t{\n"
            "\t\t\" Enabled\": 1,\n"
            "\t\t\"x\": 1\n"
            "\t},\n"
            "\t\"B\":5\n"
            "}");
}

TEST(ProfileTest, PatchAddsAMissingEntryOrSwitchLast) {
  const struct {
    std::string_view profile;
    bool on;
    std::string_view want;
  } cases[] = {
      {R"({"B": 5})", true, "{\n\t\"B\":5,\n\t\"A.dll\":\n\t{\n\t\t\" Enabled\": 1\n\t}\n}"},
      {R"({"A.dll": {"x": [1, 2]}})", false,
       "{\n\t\"A.dll\":\n\t{\n\t\t\"x\": [\n\t\t\t1,\n\t\t\t2\n\t\t],\n\t\t\" Enabled\": "
       "0\n\t}\n}"},
      {"{}", true, "{\n\t\"A.dll\":\n\t{\n\t\t\" Enabled\": 1\n\t}\n}"},
  };
  for (const auto& c : cases) {
    auto patched = PatchPluginEnabled(c.profile, "A.dll", c.on);
    ASSERT_TRUE(patched) << c.profile << ": " << patched.error().Message();
    EXPECT_EQ(*patched, c.want) << c.profile;
  }
}

TEST(ProfileTest, PatchKeepsEveryOtherKeyValueAndOrder) {
  auto patched = PatchPluginEnabled(kRealProfile, kPlugin, true);
  ASSERT_TRUE(patched) << patched.error().Message();
  const ordered_json before = ordered_json::parse(kRealProfile);
  ordered_json after = ordered_json::parse(*patched);
  EXPECT_EQ(after[std::string(kPlugin)][" Enabled"], 1);
  after[std::string(kPlugin)][" Enabled"] = 0;
  EXPECT_EQ(after, before);  // ordered_json compares the key order too
  EXPECT_EQ(after.dump(), before.dump());
  EXPECT_THAT(*patched, HasSubstr("leave me as I am \xc3\xa9"));
}

TEST(ProfileTest, PatchRefusesAnEntryThatIsNotAnObject) {
  auto patched = PatchPluginEnabled(R"({"A.dll": [1]})", "A.dll", true);
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().Message(), R"(decode plugin entry "A.dll": expected object, got [)");
}

TEST(ProfileTest, SetPluginEnabledReplacesTheFileAndKeepsTheOriginal) {
  const testing::TempTree tree;
  const std::string profile =
      tree.Write("UserData/player/CustomPluginVariables.JSON", kRealProfile);

  ASSERT_TRUE(SetPluginEnabled(profile, kPlugin, true));
  EXPECT_EQ(IsPluginEnabled(profile, kPlugin), true);
  EXPECT_EQ(tree.Read("UserData/player/CustomPluginVariables.JSON.bak"), kRealProfile);

  ASSERT_TRUE(SetPluginEnabled(profile, kPlugin, false));
  EXPECT_EQ(IsPluginEnabled(profile, kPlugin), false);
  EXPECT_EQ(IsPluginEnabled(profile, "rf2la.dll"), true);
  // The backup still holds the user's original, and no temporary file is left.
  EXPECT_EQ(tree.Read("UserData/player/CustomPluginVariables.JSON.bak"), kRealProfile);
  EXPECT_THAT(tree.List("UserData/player"),
              ElementsAre("CustomPluginVariables.JSON", "CustomPluginVariables.JSON.bak"));
}

TEST(ProfileTest, SetPluginEnabledNeverWritesABrokenProfile) {
  const testing::TempTree tree;
  const std::string broken = R"({"rFactor2SharedMemoryMapPlugin64.dll": {" Enabled": 0,)";
  const std::string profile = tree.Write("player/CustomPluginVariables.JSON", broken);

  auto set = SetPluginEnabled(profile, kPlugin, true);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().Message(), HasSubstr("patch " + profile + ": "));
  EXPECT_EQ(tree.Read("player/CustomPluginVariables.JSON"), broken);
  EXPECT_THAT(tree.List("player"), ElementsAre("CustomPluginVariables.JSON"));
}

TEST(ProfileTest, AMissingProfileIsReportedAsNotFound) {
  const testing::TempTree tree;
  const std::string profile = tree.Path("player/CustomPluginVariables.JSON");
  auto enabled = IsPluginEnabled(profile, kPlugin);
  ASSERT_FALSE(enabled);
  const base::Status results[] = {SetPluginEnabled(profile, kPlugin, true),
                                  base::Fail(enabled.error())};
  for (const base::Status& result : results) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(kErrProfileNotFound));
    EXPECT_EQ(result.error().Message(),
              "player profile not found; launch the simulator once to create it, then retry");
  }
}

TEST(ProfileTest, AnUnreadableProfileIsNotReportedAsMissing) {
  const testing::TempTree tree;
  const std::string profile = tree.Mkdir("player/CustomPluginVariables.JSON");
  auto set = SetPluginEnabled(profile, kPlugin, true);
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().Is(kErrProfileNotFound));
  EXPECT_THAT(set.error().Message(), HasSubstr("read " + profile + ": "));
}

}  // namespace
}  // namespace stintra::siminstaller::rf2
