#include "updater/updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "updater/testing/feed_server.h"
#include "updater/testing/signing_key.h"
#include "updater/testing/temp_dir.h"

namespace stintra::updater {
namespace {

using testing::FeedServer;
using testing::Sha256Hex;
using testing::TestResponse;

const std::string kPackage = "StintraMonitorApp 0.2.0 package";

// Every event an updater sends, in order.
class EventLog {
 public:
  EventCallback Callback() {
    return [this](const UpdateEvent& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(e.Kind + (e.Version.empty() ? "" : " " + e.Version) +
                          (e.Error.empty() ? "" : ": " + e.Error));
      }
      changed_.notify_all();
    };
  }
  // The first `n` events, once they are there (at most ten seconds of real time).
  std::vector<std::string> First(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return {events_.begin(),
            events_.begin() + static_cast<std::ptrdiff_t>(std::min(n, events_.size()))};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

std::string Index(const std::string& version, const std::string& file, const std::string& sha) {
  return R"({"Assets":[{"PackageId":"StintraMonitorApp","Version":")" + version +
         R"(","Type":"Full","FileName":")" + file + R"(","SHA256":")" + sha + R"("}]})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Updater> NewUpdater(std::string current = "0.1.0") {
    const std::string base = server_.URL("/monitor-app/stable/");
    VelopackApplierOptions applierOptions;
    applierOptions.UpdateExePath = "/bin/true";
    applierOptions.RootDir = dir_.Path().string();
    UpdaterOptions options;
    options.FeedURL = base + "releases.stable.json";
    options.Parser = [feed = VelopackFeed(base, "StintraMonitorApp")](std::string_view body) {
      return feed.Parse(body);
    };
    options.CurrentVersion = std::move(current);
    options.PackageApplier = std::make_shared<VelopackApplier>(applierOptions);
    options.OnEvent = events_.Callback();
    options.Clock = &clock_;
    return std::make_unique<Updater>(std::move(options));
  }
  void SetFeed(const std::string& body) {
    server_.Set("/monitor-app/stable/releases.stable.json", body);
  }
  void SetPackage(const std::string& name, const std::string& body) {
    server_.Set("/monitor-app/stable/" + name, body);
  }
  int PackageRequests(const std::string& name) {
    return server_.Server().Requests("/monitor-app/stable/" + name);
  }

  testing::TempDir dir_;
  FeedServer server_;
  base::ManualClock clock_;
  EventLog events_;
};

TEST_F(UpdaterTest, EveryCheckEndsWithItsEvent) {
  const std::string good = "P-0.2.0-full.nupkg";
  struct Case {
    const char* name;
    std::string feed;  // empty: the feed is missing (404)
    std::string end;   // the event after "checking"
    bool fails;
  } cases[] = {
      {"newer", Index("0.2.0", good, Sha256Hex(kPackage)), "ready 0.2.0", false},
      {"same version", Index("0.1.0", good, Sha256Hex(kPackage)), "noupdate 0.1.0", false},
      {"no assets", "{}", "noupdate", false},
      {"plain text without releases", "<html>maintenance</html>", "noupdate", false},
      {"feed missing", "", "error: feed returned 404", true},
      {"wrong shape", R"({"Assets":"none"})", "error: release index: Assets is not a list", true},
      {"legacy list with a newer version", "ab12 StintraMonitorApp-1.3.0-full.nupkg 10",
       "error: download 1.3.0: release 1.3.0 does not include a Velopack full package URL", true},
      {"lying hash", Index("0.2.0", good, Sha256Hex("other")),
       "error: download 0.2.0: package sha256 mismatch: got " + Sha256Hex(kPackage) + " want " +
           Sha256Hex("other"),
       true},
      {"another host, without the package's SHA-256",
       Index("0.2.0", "https://elsewhere.example/p.nupkg", "AA"),
       "error: release index: package URL \"https://elsewhere.example/p.nupkg\" is not on the "
       "feed's origin, nor https with its SHA-256",
       true},
  };
  SetPackage(good, kPackage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    server_.Set("/monitor-app/stable/releases.stable.json",
                c.feed.empty() ? TestResponse{404, ""} : TestResponse{200, c.feed});
    auto updater = NewUpdater();
    auto ok = updater->CheckOnce(base::Context::Background());
    EXPECT_EQ(ok.has_value(), !c.fails);
    auto all = events_.All();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0], "checking");
    EXPECT_EQ(all[1], c.end);
  }
}

TEST_F(UpdaterTest, ASecondCheckOfTheSameVersionDoesNotDownloadAgain) {
  SetFeed(Index("0.2.0", "P-0.2.0-full.nupkg", Sha256Hex(kPackage)));
  SetPackage("P-0.2.0-full.nupkg", kPackage);
  auto updater = NewUpdater();
  ASSERT_TRUE(updater->CheckOnce(base::Context::Background()));
  ASSERT_TRUE(updater->CheckOnce(base::Context::Background()));
  EXPECT_EQ(PackageRequests("P-0.2.0-full.nupkg"), 1);
  EXPECT_EQ(updater->PendingVersion(), "0.2.0");
  EXPECT_EQ(events_.All(),
            (std::vector<std::string>{"checking", "ready 0.2.0", "checking", "ready 0.2.0"}));
}

TEST_F(UpdaterTest, ADevBuildTakesAnyRelease) {
  SetFeed(Index("0.0.1", "P-0.0.1-full.nupkg", Sha256Hex(kPackage)));
  SetPackage("P-0.0.1-full.nupkg", kPackage);
  auto updater = NewUpdater("dev");
  ASSERT_TRUE(updater->CheckOnce(base::Context::Background()));
  EXPECT_EQ(events_.All().back(), "ready 0.0.1");
}

TEST_F(UpdaterTest, RunChecksAtOnceAndThenEverySixHours) {
  SetFeed("{}");
  auto updater = NewUpdater();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { updater->Run(c); });
  EXPECT_EQ(events_.First(2), (std::vector<std::string>{"checking", "noupdate"}));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));

  SetFeed(Index("0.2.0", "P-0.2.0-full.nupkg", Sha256Hex(kPackage)));
  SetPackage("P-0.2.0-full.nupkg", kPackage);
  clock_.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_EQ(events_.All().size(), 2U);  // not yet
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(events_.First(4).back(), "ready 0.2.0");
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));

  // A failing check is reported and retried at the next tick, not sooner.
  server_.Set("/monitor-app/stable/releases.stable.json", TestResponse{500, ""});
  clock_.Advance(std::chrono::hours(6));
  EXPECT_EQ(events_.First(6).back(), "error: feed returned 500");
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(events_.All().size(), 6U);
  cancel();
  loop.join();
}

TEST_F(UpdaterTest, OverlappingChecksDownloadOnce) {
  std::promise<void> answer;
  SetFeed(Index("0.2.0", "P-0.2.0-full.nupkg", Sha256Hex(kPackage)));
  server_.Set("/monitor-app/stable/P-0.2.0-full.nupkg",
              TestResponse{.body = kPackage, .holdUntil = answer.get_future().share()});
  auto updater = NewUpdater();
  // The first check holds the check slot while its download waits; the second must wait for
  // it and then find the package downloaded, not fetch the same file beside it.
  std::thread first([&] { EXPECT_TRUE(updater->CheckOnce(base::Context::Background())); });
  ASSERT_TRUE(server_.Server().WaitForRequests("/monitor-app/stable/P-0.2.0-full.nupkg", 1));
  std::thread second([&] { EXPECT_TRUE(updater->CheckOnce(base::Context::Background())); });
  answer.set_value();
  first.join();
  second.join();
  EXPECT_EQ(PackageRequests("P-0.2.0-full.nupkg"), 1);
  EXPECT_EQ(events_.All(),
            (std::vector<std::string>{"checking", "ready 0.2.0", "checking", "ready 0.2.0"}));
}

TEST_F(UpdaterTest, RefusesAFeedThatIsNotHttps) {
  UpdaterOptions options;
  options.FeedURL = "http://downloads.example.com/monitor-app/stable/releases.stable.json";
  options.Parser = [](std::string_view) -> base::Result<Release> { return Release{}; };
  options.CurrentVersion = "0.1.0";
  options.OnEvent = events_.Callback();
  options.Clock = &clock_;
  Updater updater(std::move(options));
  auto ok = updater.CheckOnce(base::Context::Background());
  ASSERT_FALSE(ok);
  EXPECT_EQ(
      ok.error().Message(),
      "update feed URL \"http://downloads.example.com/monitor-app/stable/releases.stable.json\""
      " must use https (plain http only to this machine)");
}

TEST_F(UpdaterTest, ApplyWithoutAnApplierFails) {
  UpdaterOptions options;
  options.Clock = &clock_;
  Updater updater(std::move(options));
  auto ok = updater.ApplyAndRestart(base::Context::Background());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "no applier configured");
}

}  // namespace
}  // namespace stintra::updater
