#include "updater/feed.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::updater {
namespace {

constexpr const char* kBase = "https://downloads.example.com/monitor-app/beta/";

std::string Asset(const char* id, const char* version, const char* type, const char* file) {
  return std::string(R"({"PackageId":")") + id + R"(","Version":")" + version + R"(","Type":")" +
         type + R"(","FileName":")" + file + R"(","SHA256":"ab12"})";
}

TEST(VelopackFeed, PicksTheHighestFullReleaseOfThePackage) {
  const std::string body = R"({"Assets":[)" +
                           Asset("StintraMonitorApp", "0.1.0", "Full", "a-0.1.0-full.nupkg") + "," +
                           Asset("StintraMonitorApp", "0.2.0-beta.1", "FULL", "b.nupkg") + "," +
                           Asset("StintraMonitorApp", "0.3.0", "Delta", "c.nupkg") + "," +
                           Asset("OtherApp", "9.0.0", "Full", "d.nupkg") + "," +
                           Asset("StintraMonitorApp", "", "Full", "e.nupkg") + "]}";
  auto release = VelopackFeed(kBase, "StintraMonitorApp").Parse(body);
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(release->Version, "0.2.0-beta.1");
  ASSERT_EQ(release->Artifacts.size(), 1U);
  const auto& full = release->Artifacts.at(std::string(kVelopackFullArtifact));
  EXPECT_EQ(full.URL, "https://downloads.example.com/monitor-app/beta/b.nupkg");
  EXPECT_EQ(full.SHA256, "ab12");
}

TEST(VelopackFeed, EveryAssetCountsWithoutAPackageIdAndTheEarlierOfEqualVersionsStays) {
  const std::string body = R"({"Assets":[)" + Asset("A", "1.0.0", "Full", "first.nupkg") + "," +
                           Asset("B", "1.0.0", "Full", "second.nupkg") + "]}";
  auto release = VelopackFeed(kBase, "").Parse(body);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Artifacts.begin()->second.URL, std::string(kBase) + "first.nupkg");
}

TEST(VelopackFeed, ReadsSizeAndSignatureWhenTheFeedGivesThem) {
  auto release = VelopackFeed(kBase, "").Parse(
      R"({"Assets":[{"Version":"1.0.0","Type":"Full","FileName":"p.nupkg","SHA256":"AA",
          "Size":1234,"Signature":"c2ln","Extra":[1,2]}]})");
  ASSERT_TRUE(release);
  const auto& full = release->Artifacts.begin()->second;
  EXPECT_EQ(full.Size, 1234U);
  EXPECT_EQ(full.Signature, "c2ln");
}

TEST(VelopackFeed, AValidIndexWithoutQualifyingAssetsHasNoVersion) {
  for (const char* body : {"{}", R"({"Assets":null})", R"({"Assets":[]})",
                           R"({"Assets":[{"Version":"1.0.0","Type":"Delta"}]})"}) {
    auto release = VelopackFeed(kBase, "StintraMonitorApp").Parse(body);
    ASSERT_TRUE(release) << body;
    EXPECT_EQ(release->Version, "") << body;
    EXPECT_TRUE(release->Artifacts.empty()) << body;
  }
}

TEST(VelopackFeed, JsonOfAnotherShapeIsAClearError) {
  for (const char* body :
       {"[]", "42", R"({"Assets":{}})", R"({"Assets":[1]})", R"({"Assets":[{"Version":7}]})"}) {
    auto release = VelopackFeed(kBase, "").Parse(body);
    ASSERT_FALSE(release) << body;
    EXPECT_TRUE(release.error().Message().starts_with("release index: ")) << body;
  }
}

TEST(VelopackFeed, RefusesAPackageOnAnotherOrigin) {
  const char* off[] = {"https://evil.example.com/p.nupkg", "http://downloads.example.com/p.nupkg",
                       "https://downloads.example.com:8443/p.nupkg", "//evil.example.com/p.nupkg"};
  for (const char* file : off) {
    auto release =
        VelopackFeed(kBase, "").Parse(R"({"Assets":[)" + Asset("", "1.0.0", "Full", file) + "]}");
    ASSERT_FALSE(release) << file;
    EXPECT_NE(release.error().Message().find("not on the feed's origin"), std::string::npos);
  }
  auto same = VelopackFeed(kBase, "").Parse(
      R"({"Assets":[)" + Asset("", "1.0.0", "Full", "https://DOWNLOADS.example.com:443/x/p.nupkg") +
      "]}");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Artifacts.begin()->second.URL, "https://DOWNLOADS.example.com:443/x/p.nupkg");
}

TEST(VelopackFeed, FallsBackToTheLegacyListOnlyWhenTheBodyIsNotJson) {
  const std::string list =
      "0123456789ABCDEF0123456789ABCDEF01234567 StintraMonitorApp-1.2.0-full.nupkg 1024\r\n"
      "not a release line\n"
      "abcdef StintraMonitorApp-1.3.0-delta.nupkg 99\n"
      "abcdef StintraMonitorApp-1.1.0-full.nupkg 99";
  auto release = VelopackFeed(kBase, "StintraMonitorApp").Parse(list);
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(release->Version, "1.3.0");
  EXPECT_TRUE(release->Artifacts.empty());

  auto none = VelopackFeed(kBase, "").Parse("<html>not a feed</html>");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Version, "");
}

TEST(VelopackFeed, ALegacyLineOverTheLimitFailsTheParse) {
  auto release = ParseLegacyReleaseList("abc x-1.0.0-full.nupkg 1\n" + std::string(70000, 'x'));
  ASSERT_FALSE(release);
  EXPECT_NE(release.error().Message().find("longer than 65536"), std::string::npos);
}

TEST(ArtifactURL, ResolvesNamesAgainstTheChannelFolder) {
  struct Case {
    const char* base;
    const char* file;
    const char* want;
  } cases[] = {
      {"https://h/app/stable/", "", ""},
      {"https://h/app/stable/", "p.nupkg", "https://h/app/stable/p.nupkg"},
      {"https://h/app/stable", "p.nupkg", "https://h/app/stable/p.nupkg"},
      {"https://h/app/stable//", "sub/p.nupkg", "https://h/app/stable/sub/p.nupkg"},
      {"https://h/app/stable/", "../beta/p.nupkg", "https://h/app/beta/p.nupkg"},
      {"https://h/app/stable/", "https://cdn/p.nupkg?x=1", "https://cdn/p.nupkg?x=1"},
      {"", "p.nupkg", "p.nupkg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArtifactURL(c.base, c.file), c.want) << c.base << " + " << c.file;
  }
}

}  // namespace
}  // namespace stintra::updater
