#include "services/update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "services/registry.h"
#include "updater/testing/feed_server.h"
#include "updater/testing/launch_recorder.h"
#include "updater/testing/signing_key.h"
#include "updater/testing/temp_dir.h"

namespace stintra::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using updater::testing::FeedServer;
using updater::testing::Sha256Hex;
using updater::testing::TestResponse;

const std::string kPackage = "StintraMonitorApp 0.2.0 package";

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& e : events_) {
      names.push_back(e.name);
    }
    return names;
  }
  // Waits (at most ten seconds of real time) for `n` events in all.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }
  Event Last() {
    std::lock_guard lock(mu_);
    return events_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class CountingLifecycle final : public Lifecycle {
 public:
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      ++quits_;
    }
    changed_.notify_all();
  }
  bool WaitForQuit() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return quits_ > 0; });
  }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int quits_ = 0;
};

std::string Index(const std::string& version, const std::string& file, const std::string& sha) {
  return R"({"Assets":[{"PackageId":"StintraMonitorApp","Version":")" + version +
         R"(","Type":"Full","FileName":")" + file + R"(","SHA256":")" + sha + R"("}]})";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  fs::path ConfigPath() const {
    return dir_.Path() / "config" / "Stintra" / "monitor-app" / "updater.json";
  }
  fs::path Packages() const { return dir_.Path() / "install" / "packages"; }

  // `applier` null: one with the fake update program, installing into the test's folder.
  std::unique_ptr<UpdateService> NewService(std::string version = "0.1.0",
                                            std::string defaultChannel = "stable",
                                            std::shared_ptr<updater::Applier> applier = nullptr) {
    if (!applier) {
      updater::VelopackApplierOptions options;
      options.UpdateExePath = updater::testing::FakeUpdateProgramPath();
      options.RootDir = (dir_.Path() / "install").string();
      applier = std::make_shared<updater::VelopackApplier>(std::move(options));
    }
    UpdateServiceDeps deps;
    deps.configPath = ConfigPath().string();
    deps.feedBaseURL = server_.URL("/monitor-app/");
    deps.currentVersion = std::move(version);
    deps.defaultChannel = std::move(defaultChannel);
    deps.events = &sink_;
    deps.lifecycle = &lifecycle_;
    deps.clock = &clock_;
    deps.applier = std::move(applier);
    return UpdateService::NewUpdateServiceWithDeps(std::move(deps));
  }
  // A newer release on `channel`, with its package.
  void Publish(const std::string& channel, const std::string& version) {
    const std::string file = "StintraMonitorApp-" + version + "-full.nupkg";
    server_.Set("/monitor-app/" + channel + "/releases." + channel + ".json",
                Index(version, file, Sha256Hex(kPackage)));
    server_.Set("/monitor-app/" + channel + "/" + file, kPackage);
  }
  void WriteConfig(const std::string& text) {
    fs::create_directories(ConfigPath().parent_path());
    std::ofstream(ConfigPath()) << text;
  }

  updater::testing::TempDir dir_;
  FeedServer server_;
  base::ManualClock clock_;
  RecordingSink sink_;
  CountingLifecycle lifecycle_;
};

TEST_F(UpdateServiceTest, ADevBuildNeverChecks) {
  Publish("stable", "0.2.0");
  for (const char* version : {"dev", ""}) {
    auto service = NewService(version);
    ASSERT_TRUE(service->Start());
    auto status = service->CheckForUpdateNow();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (UpdateStatus{"stable", "idle"}));
  }
  EXPECT_EQ(server_.Server().Requests("/monitor-app/stable/releases.stable.json"), 0);
  EXPECT_TRUE(sink_.Names().empty());
}

TEST_F(UpdateServiceTest, LoadsTheChannelAndFallsBackToTheBuildDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::string defaultChannel;
    UpdateStatus want;
  } cases[] = {
      {"no file", std::nullopt, "beta", {"beta", "idle"}},
      {"saved channel", R"({"channel":"dev"})", "stable", {"dev", "idle"}},
      {"not JSON", "channel=beta", "beta", {"beta", "idle"}},
      {"unknown channel", R"({"channel":"nightly"})", "beta", {"beta", "idle"}},
      {"unknown build default", std::nullopt, "nightly", {"stable", "idle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(ConfigPath().parent_path(), ec);
    if (c.file) {
      WriteConfig(*c.file);
    }
    EXPECT_EQ(NewService("0.1.0", c.defaultChannel)->Status(), c.want);
  }

  // A file that exists but cannot be read leaves the default channel and says why.
  fs::remove_all(ConfigPath().parent_path());
  fs::create_directories(ConfigPath());
  auto status = NewService("0.1.0", "beta")->Status();
  EXPECT_EQ(status.channel, "beta");
  EXPECT_EQ(status.state, "error");
  EXPECT_THAT(status.error, ::testing::HasSubstr("updater.json"));
}

TEST_F(UpdateServiceTest, SetUpdateChannelSavesValidChannelsOnly) {
  auto service = NewService();
  auto bad = service->SetUpdateChannel("nightly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid update channel \"nightly\"");
  EXPECT_FALSE(fs::exists(ConfigPath()));

  ASSERT_TRUE(service->SetUpdateChannel("beta"));
  EXPECT_EQ(ReadFile(ConfigPath()), "{\n  \"channel\": \"beta\"\n}\n");
  EXPECT_EQ(service->Status(), (UpdateStatus{"beta", "idle"}));
  EXPECT_EQ(service->GetUpdateChannel(), "beta");
  EXPECT_TRUE(sink_.Names().empty());
  EXPECT_EQ(NewService()->GetUpdateChannel(), "beta");
}

TEST_F(UpdateServiceTest, AManualCheckDownloadsANewerReleaseAndReportsIt) {
  Publish("stable", "0.2.0");
  auto service = NewService();
  auto status = service->CheckForUpdateNow();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, (UpdateStatus{"stable", "ready", "0.2.0"}));
  EXPECT_THAT(sink_.Names(), ElementsAre("update:checking", "update:ready"));
  EXPECT_EQ(sink_.Last().payload, nlohmann::json(ToJson(*status)));
  EXPECT_TRUE(fs::exists(Packages() / "StintraMonitorApp-0.2.0-full.nupkg"));
}

TEST_F(UpdateServiceTest, AFailedManualCheckEndsInErrorWithItsEvent) {
  auto service = NewService();  // the feed is missing: 404
  auto status = service->CheckForUpdateNow();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "feed returned 404");
  EXPECT_EQ(service->Status(), (UpdateStatus{"stable", "error", "", "", "feed returned 404"}));
  EXPECT_THAT(sink_.Names(), ElementsAre("update:checking", "update:error"));
}

TEST_F(UpdateServiceTest, ACopyThatCannotInstallSaysSoInPlainWords) {
  Publish("stable", "0.2.0");
  updater::VelopackApplierOptions applier;
  applier.DefaultUpdateProgram = (dir_.Path() / "no-such-update-program").string();
  applier.RootDir = (dir_.Path() / "install").string();
  auto service = NewService("0.1.0", "stable", std::make_shared<updater::VelopackApplier>(applier));
  const std::string said =
      "Version 0.2.0 is available, but this copy of Stintra was not set up by its installer and "
      "cannot update itself. Install the new version from the Stintra website.";

  auto status = service->CheckForUpdateNow();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), said);
  EXPECT_TRUE(status.error().Is(updater::kErrUpdateExeNotFound));
  EXPECT_EQ(service->Status(), (UpdateStatus{"stable", "error", "", "", said}));
  EXPECT_THAT(sink_.Names(), ElementsAre("update:checking", "update:error"));
  EXPECT_EQ(sink_.Last().payload["error"], said);
  // Nothing is fetched that could not be installed.
  EXPECT_EQ(server_.Server().Requests("/monitor-app/stable/StintraMonitorApp-0.2.0-full.nupkg"), 0);
}

TEST_F(UpdateServiceTest, TheLoopChecksAtStartAndEverySixHours) {
  server_.Set("/monitor-app/stable/releases.stable.json", "{}");
  auto service = NewService();
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(service->Start());  // a second start does nothing
  ASSERT_TRUE(sink_.WaitFor(2));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(service->Status().state, "idle");

  Publish("stable", "0.2.0");
  clock_.Advance(std::chrono::hours(6));
  ASSERT_TRUE(sink_.WaitFor(4));
  EXPECT_THAT(sink_.Names(),
              ElementsAre("update:checking", "update:noupdate", "update:checking", "update:ready"));
  ASSERT_TRUE(service->Stop());
  EXPECT_EQ(clock_.Waiters(), 0U);
}

TEST_F(UpdateServiceTest, StopCancelsADownloadInProgressAndLeavesNoFile) {
  Publish("stable", "0.2.0");
  server_.Set("/monitor-app/stable/StintraMonitorApp-0.2.0-full.nupkg",
              TestResponse{200, kPackage, {}, 10, true});  // sends ten bytes, then stalls
  auto service = NewService();
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(server_.Server().WaitForRequests(
      "/monitor-app/stable/StintraMonitorApp-0.2.0-full.nupkg", 1));
  ASSERT_TRUE(service->Stop());  // joins the loop
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(Packages(), ec));
  EXPECT_NE(service->Status().state, "checking");
  EXPECT_NE(service->Status().state, "ready");
}

TEST_F(UpdateServiceTest, AChannelChangeForgetsThePendingPackage) {
  Publish("stable", "0.2.0");
  auto service = NewService();
  ASSERT_TRUE(service->CheckForUpdateNow());
  ASSERT_TRUE(service->SetUpdateChannel("beta"));
  auto apply = service->ApplyUpdateAndRestart();
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().Message(), "no downloaded Velopack package is pending");
  EXPECT_EQ(lifecycle_.Quits(), 0);
}

TEST_F(UpdateServiceTest, ApplyStartsTheUpdateProgramThenQuitsThroughTheLifecycle) {
  updater::testing::LaunchRecorder recorder;
  Publish("stable", "0.2.0");
  auto service = NewService();
  ASSERT_TRUE(service->CheckForUpdateNow());
  ASSERT_TRUE(service->ApplyUpdateAndRestart());
  auto launch = recorder.Next();
  ASSERT_TRUE(launch.has_value());
  ASSERT_FALSE(launch->args.empty());
  EXPECT_EQ(launch->args[0], "apply");
  EXPECT_EQ(launch->args[2], (Packages() / "StintraMonitorApp-0.2.0-full.nupkg").string());

  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(lifecycle_.Quits(), 0);
  clock_.Advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(lifecycle_.WaitForQuit());
}

TEST_F(UpdateServiceTest, BindsEveryOperation) {
  Registry registry;
  auto service = NewService();
  ASSERT_TRUE(RegisterUpdateService(registry, *service));
  EXPECT_THAT(registry.Names(),
              ElementsAre("UpdateService.ApplyUpdateAndRestart", "UpdateService.CheckForUpdateNow",
                          "UpdateService.GetUpdateChannel", "UpdateService.SetUpdateChannel",
                          "UpdateService.Start", "UpdateService.Status", "UpdateService.Stop"));
  const auto empty = nlohmann::json::array();
  EXPECT_EQ(*registry.Call("UpdateService", "SetUpdateChannel", nlohmann::json::array({"dev"})),
            nullptr);
  EXPECT_EQ(*registry.Call("UpdateService", "GetUpdateChannel", empty), "dev");
  EXPECT_EQ(
      *registry.Call("UpdateService", "Status", empty),
      (nlohmann::json{
          {"channel", "dev"}, {"state", "idle"}, {"version", ""}, {"notes", ""}, {"error", ""}}));
  EXPECT_FALSE(registry.Call("UpdateService", "SetUpdateChannel", nlohmann::json::array({42})));
  EXPECT_FALSE(registry.Call("UpdateService", "Status", nlohmann::json::array({1})));
  auto apply = registry.Call("UpdateService", "ApplyUpdateAndRestart", empty);
  ASSERT_FALSE(apply);
  EXPECT_TRUE(apply.error().Is(updater::kErrNoPendingPackage));
}

}  // namespace
}  // namespace stintra::services
