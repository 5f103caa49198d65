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

// Packages may live on another host (a CDN) when the feed pins their bytes: https and the
// package's SHA-256. Plain http never leaves the feed's origin.
TEST(VelopackFeed, APackageOffTheFeedsOriginNeedsHttpsAndItsSha256) {
  const std::string sha(64, 'a');
  struct Case {
    const char* base;
    const char* file;
    std::string sha256;
    bool accepted;
  } cases[] = {
      {kBase, "https://DOWNLOADS.example.com:443/x/p.nupkg", "ab12", true},
      {kBase, "https://cdn.example.net/app/p.nupkg?sig=1", sha, true},
      {kBase, "https://cdn.example.net/app/p.nupkg", std::string(64, 'F'), true},
      {kBase, "//cdn.example.net/p.nupkg", sha, true},
      {kBase, "https://cdn.example.net/app/p.nupkg", "", false},
      {kBase, "https://cdn.example.net/app/p.nupkg", "ab12", false},
      {kBase, "https://cdn.example.net/app/p.nupkg", std::string(64, 'g'), false},
      {kBase, "http://downloads.example.com/p.nupkg", sha, false},
      {kBase, "http://127.0.0.1:8080/p.nupkg", sha, false},
      {"http://127.0.0.1:8080/stable/", "p.nupkg", "", true},
      {"http://127.0.0.1:8080/stable/", "http://127.0.0.1:9090/p.nupkg", sha, false},
      {"http://127.0.0.1:8080/stable/", "https://cdn.example.net/p.nupkg", sha, true},
      {kBase, "ftp://cdn.example.net/p.nupkg", sha, false},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"Assets":[{"Version":"1.0.0","Type":"Full",)") +
                             R"("FileName":")" + c.file + R"(","SHA256":")" + c.sha256 + R"("}]})";
    auto release = VelopackFeed(c.base, "").Parse(body);
    ASSERT_EQ(release.has_value(), c.accepted) << c.base << " + " << c.file << " " << c.sha256;
    if (!c.accepted) {
      EXPECT_NE(
          release.error().Message().find("not on the feed's origin, nor https with its SHA-256"),
          std::string::npos);
      continue;
    }
    EXPECT_EQ(release->Artifacts.begin()->second.URL, ArtifactURL(c.base, c.file));
  }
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

TEST(LegacyReleaseList, ReadsTheVersionOfEachReleaseLine) {
  struct Case {
    const char* line;
    const char* version;  // empty: not a release line
  } cases[] = {
      {"ab12 App-1.2.0-full.nupkg 10", "1.2.0"},
      {"AB12\t  App-1.2.0-delta.nupkg\t7 trailing", "1.2.0"},
      // The name is as short as it can be: the version starts after its first hyphen.
      {"ab App-Name-1.2.0-full.nupkg 1", "Name-1.2.0"},
      {"ab A-_1.0-beta.2-full.nupkg 1", "_1.0-beta.2"},
      {"ab a-b!-1.0-full.nupkg 1", "1.0"},
      {"ab -x-1.0-full.nupkg 1", "1.0"},
      {"ab --1.0-full.nupkg 1", "1.0"},
      {"ab App-1.0-full.nupkg.zip 1", ""},
      {"ab App-1.0-FULL.nupkg 1", ""},
      {"ab App-1.0-full.nupkg", ""},
      {"ab App-1.0-full.nupkg x1", ""},
      {"ab App--full.nupkg 1", ""},
      {"ab App-.1-full.nupkg 1", ""},
      {"ab App-1!0-full.nupkg 1", ""},
      {"ab Appfull.nupkg 1", ""},
      {"xy App-1.0-full.nupkg 1", ""},
      {" ab App-1.0-full.nupkg 1", ""},
      {"abApp-1.0-full.nupkg 1", ""},
  };
  for (const auto& c : cases) {
    auto release = ParseLegacyReleaseList(c.line);
    ASSERT_TRUE(release) << c.line;
    EXPECT_EQ(release->Version, c.version) << c.line;
  }
}

// A line at the length limit is read like any other, whether it is a release line or not.
TEST(LegacyReleaseList, ReadsLinesAtTheLengthLimit) {
  constexpr std::size_t kLimit = 65536;
  std::string longVersion = "1.0.0-";
  const std::string tail = "-full.nupkg 1";
  const std::string head = "ab App-";
  longVersion += std::string(kLimit - head.size() - longVersion.size() - tail.size(), 'a');
  const std::string releaseLine = head + longVersion + tail;
  ASSERT_EQ(releaseLine.size(), kLimit);
  const std::string noise = "ab " + std::string(kLimit - 3, '-');
  const std::string hex(kLimit, 'f');

  auto release = ParseLegacyReleaseList(noise + "\n" + hex + "\n" + releaseLine + "\n");
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(release->Version, longVersion);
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
