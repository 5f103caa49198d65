// Sign-in end to end against the dev cloud: signed out -> BeginSignin -> the browser follows
// the sign-in page to the callback link -> the operating system starts a second copy with the
// link, which hands it over on loopback -> tokens stored -> device key minted -> the connector
// service streams an emulated race with that key.
//
// This program is both the test and that second copy: started with exactly one argument that
// is a callback link (and the hand-over address in its environment), it forwards the link the
// way the application does at start-up and exits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "announcement.h"
#include "base/clock.h"
#include "base/log.h"
#include "child.h"
#include "connect/testing/dev_server.h"
#include "runtime/runtime.h"
#include "services/auth_service.h"
#include "services/config_service.h"
#include "services/connector_service.h"
#include "services/deep_link.h"
#include "services/token_store.h"
#include "services/token_store_fixture.h"

namespace stintra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kAddressVariable[] = "STINTRA_E2E_DEEP_LINK_ADDRESS";
constexpr char kKeyVariable[] = "STINTRA_E2E_HAND_OVER_KEY";

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::filesystem::path TestFolder(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("stintra-signin-e2e-" + std::to_string(getpid())) / name;
  std::filesystem::create_directories(dir);
  return dir;
}

struct Redirect {
  int status = 0;
  std::string location;
};

// One HTTP/1.1 GET of a loopback URL, reading the status and the Location header.
std::optional<Redirect> GetRedirect(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::size_t slash = url.find('/', prefix.size());
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash)));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  const std::string request =
      "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string response;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  if (response.size() < 12) return std::nullopt;
  Redirect r{std::stoi(response.substr(9, 3)), {}};
  const std::size_t field = response.find("\r\nlocation: ") != std::string::npos
                                ? response.find("\r\nlocation: ")
                                : response.find("\r\nLocation: ");
  if (field != std::string::npos) {
    const std::size_t start = field + 12;
    r.location = response.substr(start, response.find("\r\n", start) - start);
  }
  return r;
}

// The system browser of the test: follows the sign-in page to its callback link, and hands the
// link to the application the way the operating system does, as the only argument of a new
// copy of the program.
class TestBrowser final : public services::Browser {
 public:
  TestBrowser(std::string handOverAddress, std::string keyPath, std::filesystem::path dir)
      : address_(std::move(handOverAddress)), keyPath_(std::move(keyPath)), dir_(std::move(dir)) {}

  base::Status OpenURL(std::string_view url) override {
    auto link = FollowToLink(std::string(url));
    if (!link) return base::Fail(link.error());
    return LaunchWith(*link);
  }

  base::Result<std::string> FollowToLink(const std::string& url) {
    opened_.push_back(url);
    auto page = GetRedirect(url);
    if (!page) return base::Fail("sign-in page did not answer");
    if (page->status != 302 || !page->location.starts_with("stintra://")) {
      return base::Fail(
          fmt::format("sign-in page answered {} to {}", page->status, page->location));
    }
    links_.push_back(page->location);
    return page->location;
  }

  base::Status LaunchWith(const std::string& link) {
    Child copy = Child::Start({SelfPath(), link},
                              {std::string(kAddressVariable) + "=" + address_,
                               std::string(kKeyVariable) + "=" + keyPath_},
                              dir_, "second-copy-" + std::to_string(++launches_));
    const auto exit = copy.WaitExit(10s);
    if (exit != 0) return base::Fail(fmt::format("second copy ended with {}", exit.value_or(-1)));
    return {};
  }

  const std::vector<std::string>& Links() const { return links_; }
  const std::vector<std::string>& Opened() const { return opened_; }

 private:
  std::string address_;
  std::string keyPath_;
  std::filesystem::path dir_;
  std::vector<std::string> opened_;
  std::vector<std::string> links_;
  int launches_ = 0;
};

class Recorder final : public services::EventSink, public services::WindowManager {
 public:
  void Emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
    changed_.notify_all();
  }
  base::Status RestoreAll() override {
    std::lock_guard lock(mu_);
    ++restored_;
    changed_.notify_all();
    return {};
  }
  bool WaitForEvent(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return CountLocked(name) > 0; });
  }
  std::vector<std::pair<std::string, json>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Restored() const {
    std::lock_guard lock(mu_);
    return restored_;
  }
  // The windows come forward after the callback was handled, so after its event.
  bool WaitForRestore(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return restored_ > 0; });
  }

 private:
  std::size_t CountLocked(const std::string& name) const {
    return std::count_if(events_.begin(), events_.end(),
                         [&](const auto& e) { return e.first == name; });
  }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
  int restored_ = 0;
};

// The desktop's sign-in parts wired as the application wires them, against the dev cloud.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto started = connect::testing::DevServer::Start({"--api-key", RandomKey("static")}, &why);
    ASSERT_TRUE(started) << why;
    cloud_.emplace(std::move(*started));
    base_ = "http://127.0.0.1:" + std::to_string(cloud_->Port());

    const auto dir = TestFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::string keyPath = (dir / "hand-over.key").string();
    auto server = services::startDesktopDeepLinkServer(
        "127.0.0.1:0", keyPath, [this](const std::string& link) {
          services::handleDesktopAuthCallback(
              link,
              [this](const services::AuthCallback& callback) {
                return auth_->HandleCallback(callback.code, callback.state);
              },
              recorder_);
        });
    ASSERT_TRUE(server) << server.error().Message();
    handOver_ = std::move(*server);
    browser_.emplace(handOver_->Address(), keyPath, dir);
    auth_.emplace(services::AuthServiceDeps{.webBaseURL = base_,
                                            .apiBaseURL = base_,
                                            .store = &store_,
                                            .events = &recorder_,
                                            .browser = &*browser_,
                                            .clock = &base::SystemClock()});
  }
  void TearDown() override {
    if (handOver_) handOver_->Close();
  }

  services::testing::IsolatedConfig config_;
  services::TokenStore store_{config_.TokensPath()};
  Recorder recorder_;
  std::optional<connect::testing::DevServer> cloud_;
  std::string base_;
  std::unique_ptr<services::DeepLinkServer> handOver_;
  std::optional<TestBrowser> browser_;
  std::optional<services::AuthService> auth_;
};

TEST_F(SignIn, FromTheBrowserToTelemetryWithTheMintedKey) {
  base::log::Capture log;
  ASSERT_EQ(auth_->IsSignedIn().value(), false);
  ASSERT_TRUE(auth_->BeginSignin());
  ASSERT_TRUE(recorder_.WaitForEvent("auth:signed-in", 30s)) << "no sign-in";

  ASSERT_EQ(browser_->Opened().size(), 1u);
  EXPECT_THAT(browser_->Opened()[0],
              ::testing::StartsWith(base_ + "/auth/login/discord?desktop=1&state="));
  EXPECT_THAT(browser_->Opened()[0], HasSubstr("&code_challenge_method=S256"));
  // The web site echoed the sign-in's state into the link.
  EXPECT_EQ(services::desktopAuthCallback(browser_->Links()[0])->state,
            browser_->Opened()[0].substr(browser_->Opened()[0].find("&state=") + 7, 43));
  EXPECT_EQ(auth_->IsSignedIn().value(), true);
  EXPECT_EQ(auth_->GetCurrentUser().value(),
            (services::CurrentUser{"user-dev", "devdriver", "Dev Driver"}));
  EXPECT_TRUE(recorder_.WaitForRestore(10s));
  EXPECT_EQ(recorder_.Restored(), 1);
  const std::string apiKey = store_.DeviceApiKey().value();
  ASSERT_FALSE(apiKey.empty());
  const std::string deviceID = store_.GetDeviceID().value();
  const auto events = recorder_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "auth:device-key");
  EXPECT_EQ(events[0].second["deviceId"], deviceID);
  const json keys = cloud_->Get("/keys");
  EXPECT_THAT(keys.dump(), HasSubstr(deviceID));

  // The connector service streams an emulated race with the key from the store.
  const auto dir = TestFolder("race");
  Child feed = Child::Start(
      {STINTRA_SIMFEED_PATH, "rf2", "--cars", "3", "--seed", "16", "--time-scale", "4"}, {}, dir,
      "simfeed");
  const auto announced = ParseAnnouncement(feed.FirstStdoutLine(10s).value_or(""));
  ASSERT_TRUE(announced);
  const auto feedPid = static_cast<std::uint32_t>(std::stoul(announced->pid));
  services::ConfigService config(config_.Dir() + "/Stintra/desktop-preferences.json");
  services::ConnectorService connector(services::ConnectorServiceOptions{
      .keys = &store_,
      .config = &config,
      .events = &recorder_,
      .clock = &base::SystemClock(),
      .runtimeOptions = {runtime::WithMonitorOptions(monitor::MonitorOptions{
          .clock = &base::SystemClock(),
          // Only the race of this test, whatever else runs on the machine.
          .listProcesses = [feedPid](const std::vector<std::string>& names)
              -> base::Result<syscalls::ProcessesByName> {
            auto all = syscalls::GetProcessesByName(names);
            if (!all) return all;
            syscalls::ProcessesByName mine;
            for (const auto& [name, pids] : *all) {
              if (std::find(pids.begin(), pids.end(), feedPid) != pids.end()) {
                mine[name] = {feedPid};
              }
            }
            return mine;
          },
          .newConnector = {}})},
      .environment = {.WebBaseURL = base_,
                      .APIBaseURL = base_,
                      .IngestURL = "127.0.0.1:" + std::to_string(cloud_->Port()),
                      .IngestTLS = false},
      .lapSpoolDir = (dir / "lap-spool").string()});
  auto started = connector.Start();
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->state, "running") << started->message;
  EXPECT_TRUE(cloud_->WaitFor(
      [](const json& st) {
        return !st["telemetry"].empty() && st["authFailures"] == 0 &&
               st["streams"]["telemetry"]["messages"].get<long long>() > 0;
      },
      30s))
      << cloud_->Status().dump();
  connector.Stop();

  // Nothing secret was logged or sent to the page.
  ASSERT_EQ(browser_->Links().size(), 1u);
  const std::string code = *services::desktopAuthCallbackCode(browser_->Links()[0]);
  std::vector<std::string> seen = log.Lines();
  for (const auto& [name, payload] : recorder_.Events()) {
    seen.push_back(name + payload.dump());
  }
  for (const std::string& secret :
       {code, apiKey, store_.GetAccessToken().value(), store_.GetRefreshToken().value()}) {
    ASSERT_GE(secret.size(), 8u);
    for (const std::string& text : seen) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
    }
  }
}

TEST_F(SignIn, ALinkNobodyAskedForIsDropped) {
  // Another program fetches a code of its own account and hands it to the running copy.
  base::log::Capture log;
  auto link = browser_->FollowToLink(base_ + "/auth/login/discord?desktop=1&user=rival");
  ASSERT_TRUE(link) << link.error().Message();
  ASSERT_TRUE(browser_->LaunchWith(*link));
  ASSERT_TRUE(WaitUntil([&] { return !log.Matching("HandleCallback").empty(); }, 10s));
  EXPECT_EQ(
      log.Matching("HandleCallback"),
      std::vector<std::string>{"HandleCallback: This sign-in link has expired. Sign in again."});
  EXPECT_EQ(auth_->IsSignedIn().value(), false);
  EXPECT_EQ(recorder_.Restored(), 0);
  // The page learns why by an event.
  EXPECT_EQ(
      recorder_.Events(),
      (std::vector<std::pair<std::string, json>>{
          {"auth:signin-failed", {{"message", "This sign-in link has expired. Sign in again."}}}}));
}

}  // namespace
}  // namespace stintra::e2e

int main(int argc, char** argv) {
  const char* address = std::getenv(stintra::e2e::kAddressVariable);
  const char* keyPath = std::getenv(stintra::e2e::kKeyVariable);
  if (address != nullptr && keyPath != nullptr) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto startup = stintra::services::resolveDesktopStartupDeepLink(
        args, [address, keyPath](const std::string& link) {
          return stintra::services::forwardDesktopDeepLink(address, link, keyPath);
        });
    return startup.exitNow ? 0 : 3;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
