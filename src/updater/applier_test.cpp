#include "updater/applier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "syscalls/current_process.h"
#include "updater/package_crypto.h"
#include "updater/testing/feed_server.h"
#include "updater/testing/launch_recorder.h"
#include "updater/testing/signing_key.h"
#include "updater/testing/temp_dir.h"

namespace stintra::updater {
namespace {

namespace fs = std::filesystem;
using testing::FeedServer;
using testing::Sha256Hex;
using testing::TempDir;
using testing::TestResponse;

const std::string kPackage = "package bytes of StintraMonitorApp 0.2.0 " + std::string(100000, 'x');

Release ReleaseOf(const std::string& url, const std::string& sha256,
                  std::string version = "0.2.0") {
  Release release;
  release.Version = std::move(version);
  release.Artifacts[std::string(kVelopackFullArtifact)] = Artifact{url, sha256, {}, {}};
  return release;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VelopackApplierTest : public ::testing::Test {
 protected:
  VelopackApplierOptions Options() const {
    VelopackApplierOptions options;
    options.UpdateExePath = testing::FakeUpdateProgramPath();
    options.RootDir = dir_.Path().string();
    return options;
  }
  fs::path Packages() const { return dir_.Path() / "packages"; }
  // Everything in the package folder, by name.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Packages(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Downloads a good package so later failures can be checked against it.
  void DownloadGood(VelopackApplier& applier) {
    server_.Set("/good/StintraMonitorApp-0.1.5-full.nupkg", "older");
    ASSERT_TRUE(applier.Download(base::Context::Background(),
                                 ReleaseOf(server_.URL("/good/StintraMonitorApp-0.1.5-full.nupkg"),
                                           Sha256Hex("older"), "0.1.5")));
  }

  TempDir dir_;
  FeedServer server_;
};

TEST_F(VelopackApplierTest, DownloadsVerifiesAndMakesThePackagePending) {
  server_.Set("/stable/StintraMonitorApp-0.2.0-full.nupkg", kPackage);
  VelopackApplier applier(Options());
  // The feed may give the checksum in lower case.
  std::string lower = Sha256Hex(kPackage);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto ok =
      applier.Download(base::Context::Background(),
                       ReleaseOf(server_.URL("/stable/StintraMonitorApp-0.2.0-full.nupkg"), lower));
  ASSERT_TRUE(ok) << ok.error().Message();
  const auto target = Packages() / "StintraMonitorApp-0.2.0-full.nupkg";
  EXPECT_EQ(applier.PendingPackage(), target.string());
  EXPECT_EQ(ReadFile(target), kPackage);
  EXPECT_EQ(Files(), std::vector<std::string>{"StintraMonitorApp-0.2.0-full.nupkg"});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VelopackApplierTest, AQueryStringAndAnUpperCaseExtensionAreAccepted) {
  server_.Set("/stable/PKG-1.0.0-FULL.NUPKG?token=abc", kPackage);
  VelopackApplier applier(Options());
  ASSERT_TRUE(applier.Download(
      base::Context::Background(),
      ReleaseOf(server_.URL("/stable/PKG-1.0.0-FULL.NUPKG?token=abc"), Sha256Hex(kPackage))));
  EXPECT_EQ(applier.PendingPackage(), (Packages() / "PKG-1.0.0-FULL.NUPKG").string());
}

TEST_F(VelopackApplierTest, ABadDownloadLeavesNoFileAndKeepsThePreviousPackage) {
  const std::string url = "/stable/StintraMonitorApp-0.2.0-full.nupkg";
  const std::string sha = Sha256Hex(kPackage);
  struct Case {
    const char* name;
    TestResponse response;
    std::string expected;  // the feed's checksum
    std::string error;     // a part of the message
  } cases[] = {
      {"the feed lies about the hash",
       {200, kPackage},
       Sha256Hex("other"),
       "package sha256 mismatch: got " + sha + " want " + Sha256Hex("other")},
      {"the feed gives no hash",
       {200, kPackage},
       "",
       "package sha256 mismatch: got " + sha + " want "},
      {"truncated: shorter than announced",
       {200, kPackage.substr(0, 5000), kPackage.size()},
       sha,
       "get "},
      {"cut mid-way by the server", {200, kPackage, {}, 4096}, sha, "get "},
      {"server error", {500, "oops"}, sha, "package returned 500"},
      {"not found", {404, ""}, sha, "package returned 404"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelopackApplier applier(Options());
    DownloadGood(applier);
    const auto previous = applier.PendingPackage();
    server_.Set(url, c.response);
    auto ok =
        applier.Download(base::Context::Background(), ReleaseOf(server_.URL(url), c.expected));
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().Message().find(c.error), std::string::npos) << ok.error().Message();
    EXPECT_EQ(applier.PendingPackage(), previous);
    EXPECT_EQ(Files(), std::vector<std::string>{"StintraMonitorApp-0.1.5-full.nupkg"});
  }
}

TEST_F(VelopackApplierTest, RefusesPackageNamesThatAreNotPlainNupkgFiles) {
  const char* urls[] = {
      "/stable/",          "/stable/setup.exe", "/stable/..", "/stable/a%2F..%2Fb.nupkg",
      "/stable/a b.nupkg", "/stable/.nupkg",
  };
  VelopackApplier applier(Options());
  for (const char* path : urls) {
    server_.Set(path, kPackage);
    auto ok = applier.Download(base::Context::Background(),
                               ReleaseOf(server_.URL(path), Sha256Hex(kPackage)));
    ASSERT_FALSE(ok) << path;
    EXPECT_EQ(ok.error().Message(),
              fmt::format("invalid Velopack package URL {:?}", server_.URL(path)));
    EXPECT_EQ(server_.Server().Requests(path), 0) << path;
  }
  EXPECT_EQ(PackageFileName(" C:\\pkgs\\Name-1.0.0-full.nupkg "), "Name-1.0.0-full.nupkg");
  EXPECT_EQ(PackageFileName("../../etc/x.nupkg"), "x.nupkg");
}

TEST_F(VelopackApplierTest, AReleaseWithoutAFullPackageCannotBeDownloaded) {
  VelopackApplier applier(Options());
  Release legacy;
  legacy.Version = "1.3.0";
  auto ok = applier.Download(base::Context::Background(), legacy);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "release 1.3.0 does not include a Velopack full package URL");
}

TEST_F(VelopackApplierTest, ALeftoverDownloadFileIsReplacedNotAppendedTo) {
  fs::create_directories(Packages());
  std::ofstream(Packages() / "P-1.0.0-full.nupkg.download") << "stale bytes from a crash";
  server_.Set("/P-1.0.0-full.nupkg", kPackage);
  VelopackApplier applier(Options());
  ASSERT_TRUE(applier.Download(base::Context::Background(),
                               ReleaseOf(server_.URL("/P-1.0.0-full.nupkg"), Sha256Hex(kPackage))));
  EXPECT_EQ(ReadFile(Packages() / "P-1.0.0-full.nupkg"), kPackage);
}

TEST_F(VelopackApplierTest, APackageOverTheSizeCapIsRefused) {
  server_.Set("/P-1.0.0-full.nupkg", kPackage);
  auto options = Options();
  options.MaxPackageBytes = 1000;
  VelopackApplier applier(options);
  auto ok = applier.Download(base::Context::Background(),
                             ReleaseOf(server_.URL("/P-1.0.0-full.nupkg"), Sha256Hex(kPackage)));
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().Message().find("larger than 1000 bytes"), std::string::npos);
  EXPECT_TRUE(Files().empty());
}

TEST_F(VelopackApplierTest, CancellingStopsAStalledDownloadAndRemovesTheFile) {
  server_.Set("/P-1.0.0-full.nupkg", TestResponse{200, kPackage, {}, 2048, true});
  VelopackApplier applier(Options());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Status> result;
  std::thread download([&, c = ctx] {
    result =
        applier.Download(c, ReleaseOf(server_.URL("/P-1.0.0-full.nupkg"), Sha256Hex(kPackage)));
  });
  ASSERT_TRUE(server_.Server().WaitForRequests("/P-1.0.0-full.nupkg", 1));
  cancel();
  download.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(base::kErrCanceled)) << result->error().Message();
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(applier.PendingPackage(), "");
}

TEST_F(VelopackApplierTest, WithAKeyOnlyPackagesSignedForTheirVersionAreAccepted) {
  testing::SigningKey key;
  testing::SigningKey otherKey;
  const std::string sha = Sha256Hex(kPackage);
  struct Case {
    const char* name;
    std::string signature;
    bool accepted;
  } cases[] = {
      {"signed", key.Sign(SignedPackageMessage("0.2.0", sha)), true},
      {"unsigned", "", false},
      {"another key", otherKey.Sign(SignedPackageMessage("0.2.0", sha)), false},
      {"signed for another version", key.Sign(SignedPackageMessage("0.1.0", sha)), false},
      {"not base64", "!!!!", false},
  };
  server_.Set("/P-0.2.0-full.nupkg", kPackage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    options.PublicKey = key.PublicKey();
    VelopackApplier applier(options);
    auto release = ReleaseOf(server_.URL("/P-0.2.0-full.nupkg"), sha);
    release.Artifacts.begin()->second.Signature = c.signature;
    auto ok = applier.Download(base::Context::Background(), release);
    EXPECT_EQ(ok.has_value(), c.accepted) << (ok ? "" : ok.error().Message());
    EXPECT_EQ(applier.PendingPackage().empty(), !c.accepted);
    EXPECT_EQ(Files().size(), c.accepted ? 1U : 0U);
    std::error_code ec;
    fs::remove_all(Packages(), ec);
  }
}

TEST_F(VelopackApplierTest, ApplyStartsTheUpdateProgramWithTheNineArguments) {
  testing::LaunchRecorder recorder;
  VelopackApplier applier(Options());
  auto none = applier.ApplyAndRestart(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoPendingPackage));
  EXPECT_EQ(none.error().Message(), "no downloaded Velopack package is pending");

  DownloadGood(applier);
  auto ok = applier.ApplyAndRestart(base::Context::Background());
  ASSERT_TRUE(ok) << ok.error().Message();
  auto launch = recorder.Next();
  ASSERT_TRUE(launch.has_value());
  const auto root = fs::weakly_canonical(dir_.Path()).string();
  EXPECT_EQ(fs::weakly_canonical(launch->workDir).string(), root);
  const std::vector<std::string> expected = {"apply",
                                             "--package",
                                             applier.PendingPackage(),
                                             "--rootDir",
                                             dir_.Path().string(),
                                             "--packageDir",
                                             Packages().string(),
                                             "--waitPid",
                                             std::to_string(syscalls::CurrentProcessId())};
  EXPECT_EQ(launch->args, expected);
}

TEST_F(VelopackApplierTest, ApplyRefusesAPendingPackageThatChangedOrVanished) {
  VelopackApplier applier(Options());
  DownloadGood(applier);
  std::ofstream(applier.PendingPackage(), std::ios::app) << "tampered";
  auto changed = applier.ApplyAndRestart(base::Context::Background());
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().Message().find("changed since it was verified"), std::string::npos);

  fs::remove(applier.PendingPackage());
  auto gone = applier.ApplyAndRestart(base::Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("pending package not available: "));
}

TEST_F(VelopackApplierTest, WithoutAnUpdateProgramBothOperationsFail) {
  auto options = Options();
  options.UpdateExePath.clear();
  options.DefaultUpdateProgram = "no-such-update-program";
  VelopackApplier applier(options);
  server_.Set("/P-1.0.0-full.nupkg", kPackage);
  auto download =
      applier.Download(base::Context::Background(),
                       ReleaseOf(server_.URL("/P-1.0.0-full.nupkg"), Sha256Hex(kPackage)));
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().Message(), "Update.exe not found");
  auto apply = applier.ApplyAndRestart(base::Context::Background());
  ASSERT_FALSE(apply);
  EXPECT_TRUE(apply.error().Is(kErrUpdateExeNotFound));
}

TEST_F(VelopackApplierTest, ClearingForgetsADownloadStillInFlight) {
  std::promise<void> answer;
  auto gate = answer.get_future().share();
  testing::TestHttpServer slow([gate](const std::string&) {
    gate.wait();
    return TestResponse{200, kPackage};
  });
  VelopackApplier applier(Options());
  base::Status result;
  std::thread download([&] {
    result =
        applier.Download(base::Context::Background(),
                         ReleaseOf(slow.BaseURL() + "/P-1.0.0-full.nupkg", Sha256Hex(kPackage)));
  });
  ASSERT_TRUE(slow.WaitForRequests("/P-1.0.0-full.nupkg", 1));
  applier.ClearPending();  // the channel changed meanwhile
  answer.set_value();
  download.join();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(applier.PendingPackage(), "");
}

}  // namespace
}  // namespace stintra::updater
