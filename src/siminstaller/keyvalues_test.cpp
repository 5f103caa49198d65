#include "siminstaller/keyvalues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stintra::siminstaller {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The layout Steam writes today: numbered blocks with a "path" each.
constexpr std::string_view kCurrentLayout = R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
		"contentid"		"5023848133472397123"
		"totalsize"		"0"
		"apps"
		{
			"228980"		"519596003"
		}
	}
	"1"
	{
		"path"		"D:\\SteamLibrary"
		"label"		"games"
		"apps"
		{
			"365960"		"41941580564"
		}
	}
}
)";

// The older layout: numbered keys hold the paths themselves.
constexpr std::string_view kOldLayout = R"("LibraryFolders"
{
	"TimeNextStatsReport"		"1599999999"
	"ContentStatsID"		"-4567"
	"1"		"D:\\SteamLibrary"
	"2"		"E:\\Games\\Steam"
}
)";

TEST(KeyValuesTest, ReadsBothLibraryFolderLayouts) {
  auto current = LibraryFoldersFrom(kCurrentLayout);
  ASSERT_FALSE(current.Fault) << current.Fault->Message();
  EXPECT_THAT(current.Folders, ElementsAre("C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"));
  auto old = LibraryFoldersFrom(kOldLayout);
  ASSERT_FALSE(old.Fault) << old.Fault->Message();
  EXPECT_THAT(old.Folders, ElementsAre("D:\\SteamLibrary", "E:\\Games\\Steam"));
}

// A damaged file costs the libraries after the damage, not the ones before it.
TEST(KeyValuesTest, ADamagedLibraryFileGivesWhatCameBeforeTheDamage) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> folders;
    const char* fault;
  };
  const std::string whole(kCurrentLayout);
  const std::vector<Case> cases{
      {"cut inside the second library's apps",
       whole.substr(0, whole.find("41941580564")),
       {"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"},
       "unterminated quoted text"},
      {"cut inside the second library's path",
       whole.substr(0, whole.find("SteamLibrary")),
       {"C:\\Program Files (x86)\\Steam"},
       "unterminated quoted text"},
      {"a stray brace after the first library",
       whole.substr(0, whole.find("\t\"1\"")) + "}}\n" + whole.substr(whole.find("\t\"1\"")),
       {"C:\\Program Files (x86)\\Steam"},
       "unexpected '}'"},
      {"no libraryfolders block", "\"other\" { }", {}, "no \"libraryfolders\" block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = LibraryFoldersFrom(c.text);
    EXPECT_EQ(read.Folders, c.folders);
    ASSERT_TRUE(read.Fault);
    EXPECT_THAT(read.Fault->Message(), HasSubstr(c.fault));
  }
}

TEST(KeyValuesTest, ReadsTokensEscapesCommentsAndConditions) {
  auto entries = ParseKeyValues(R"(// written by hand
AppState {
  appid 365960 // bare tokens
  "name" "rFactor \"2\"\tline\\n"
  "installdir" "rFactor 2" [$WIN32]
  "odd\q" ""
  UserConfig { language english }
})");
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1U);
  const KeyValue& app = entries->front();
  EXPECT_EQ(app.Key, "AppState");
  EXPECT_TRUE(app.IsBlock);
  ASSERT_EQ(app.Children.size(), 5U);
  EXPECT_EQ(app.Find("APPID")->Value, "365960");
  EXPECT_EQ(app.Find("name")->Value, "rFactor \"2\"\tline\\n");
  EXPECT_EQ(app.Find("installdir")->Value, "rFactor 2");
  EXPECT_EQ(app.Children[3].Key, "odd\\q");  // an unknown escape keeps its backslash
  EXPECT_EQ(app.Find("userconfig")->Find("language")->Value, "english");
  EXPECT_EQ(app.Find("missing"), nullptr);
  EXPECT_EQ(InstallDirFromManifest(R"("AppState" { "installdir" "rFactor 2" })"), "rFactor 2");
}

TEST(KeyValuesTest, BrokenTextNamesTheLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"a\"\n{\n\"b\" \"c", "line 3: unterminated quoted text"},
      {"a { b c", "line 1: missing '}'"},
      {"a b }", "line 1: unexpected '}'"},
      {"a { b }", "line 1: key \"b\" has no value"},
      {"a", "line 1: key \"a\" has no value"},
      {"{ a b }", "line 1: expected a key"},
      {"a [$WIN32", "line 1: unterminated condition"},
  };
  for (const auto& [text, message] : cases) {
    auto entries = ParseKeyValues(text);
    ASSERT_FALSE(entries) << text;
    EXPECT_EQ(entries.error().Message(), message) << text;
  }
}

TEST(KeyValuesTest, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep;
  for (int i = 0; i < 100000; ++i)
    deep += "a {";
  auto entries = ParseKeyValues(deep);
  ASSERT_FALSE(entries);
  EXPECT_THAT(entries.error().Message(), HasSubstr("nested deeper than 64 blocks"));
  std::string fine;
  for (int i = 0; i < 64; ++i)
    fine += "a {";
  fine += std::string(64, '}');
  EXPECT_TRUE(ParseKeyValues(fine));
}

}  // namespace
}  // namespace stintra::siminstaller
