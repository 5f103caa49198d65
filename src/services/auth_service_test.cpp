#include "services/auth_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "services/token_store_fixture.h"

namespace stintra::services {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct SentRequest {
  std::string url;
  std::string bearer;  // Connect calls only
  std::string body;
};

// Answers with whatever the test scripts; records every request.
class FakeTransport final : public AuthTransport {
 public:
  std::function<base::Result<HttpReply>()> exchange = [] {
    return HttpReply{200, R"({"at":"at-1","rt":"rt-1","ate":1700000000000,"user":{"id":"u1",
                              "handle":"ace","name":"Ann"}})"};
  };
  std::function<base::Result<std::string>()> mint = [] {
    return std::string(R"({"id":"k1","apikey":"key-1","deviceId":"","deviceName":""})");
  };
  std::vector<SentRequest> exchanges;
  std::vector<SentRequest> mints;

  base::Result<HttpReply> PostJSON(const std::string& url, const std::string& body) override {
    exchanges.push_back({url, "", body});
    return exchange();
  }
  base::Result<std::string> CallJSON(const std::string& url, const std::string& bearer,
                                     const std::string& body) override {
    mints.push_back({url, bearer, body});
    return mint();
  }
};

class FakeBrowser final : public Browser {
 public:
  base::Status OpenURL(std::string_view url) override {
    opened.emplace_back(url);
    if (fail) return base::Fail("no browser");
    return {};
  }
  std::vector<std::string> opened;
  bool fail = false;
};

class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, json>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : Events()) {
      names.push_back(e.first);
    }
    return names;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

// The first value of `key` in the query of `url` (values here need no decoding).
std::string QueryValue(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=", url.find('?'));
  if (at == std::string::npos) return {};
  const auto begin = at + key.size() + 1;
  return url.substr(begin, url.find('&', begin) - begin);
}

class AuthServiceTest : public ::testing::Test {
 protected:
  AuthService MakeService(std::string web = "http://web.test",
                          std::string api = "http://api.test") {
    return AuthService(AuthServiceDeps{std::move(web), std::move(api), &store_, &events_, &browser_,
                                       &clock_, transport_, [this] { return hostName_; }});
  }

  // Begins a sign-in and answers it as the web site does, with the state it was given.
  base::Status SignIn(AuthService& auth, std::string_view code = "code-1") {
    EXPECT_TRUE(auth.BeginSignin());
    return auth.HandleCallback(code, LastState());
  }
  std::string LastState() const { return QueryValue(browser_.opened.back(), "state"); }

  testing::IsolatedConfig config_;
  TokenStore store_{config_.TokensPath()};
  RecordingSink events_;
  FakeBrowser browser_;
  base::ManualClock clock_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  base::Result<std::string> hostName_ = std::string(" race-pc \n");
};

TEST_F(AuthServiceTest, BaseURLsAreCleanedAsConfigured) {
  struct Case {
    const char* web;
    const char* api;
    const char* apiBase;
  };
  const Case cases[] = {
      {"http://web.test", "http://api.test", "http://api.test"},
      {"http://web.test", " http://api.test// ", "http://api.test"},
      {"http://web.test//", " \t", "http://web.test"},
      {"http://web.test/", "", "http://web.test"},
  };
  for (const Case& c : cases) {
    const AuthService auth = MakeService(c.web, c.api);
    EXPECT_EQ(auth.APIBaseURL(), c.apiBase) << c.web << " | " << c.api;
    EXPECT_EQ(auth.WebBaseURL(), c.web);
  }
}

TEST_F(AuthServiceTest, ASignInStoresTokensUserAndADeviceKey) {
  AuthService auth = MakeService();
  ASSERT_TRUE(SignIn(auth, "code-1"));

  ASSERT_EQ(browser_.opened.size(), 1u);
  EXPECT_THAT(
      browser_.opened[0],
      MatchesRegex("http://web\\.test/auth/login/discord\\?desktop=1&state=[-_A-Za-z0-9]{43}"
                   "&code_challenge=[-_A-Za-z0-9]{43}&code_challenge_method=S256"));
  ASSERT_EQ(transport_->exchanges.size(), 1u);
  EXPECT_EQ(transport_->exchanges[0].url, "http://web.test/auth/desktop-exchange");
  // The exchange proves this process began the sign-in: the verifier of the challenge sent.
  const json exchange = json::parse(transport_->exchanges[0].body);
  EXPECT_EQ(exchange.size(), 2u);
  EXPECT_EQ(exchange["code"], "code-1");
  const std::string verifier = exchange["code_verifier"].get<std::string>();
  EXPECT_EQ(PkceChallenge(verifier), QueryValue(browser_.opened[0], "code_challenge"));
  EXPECT_NE(verifier, LastState());
  ASSERT_EQ(transport_->mints.size(), 1u);
  EXPECT_EQ(transport_->mints[0].url,
            "http://api.test/stintra.user.v1.UserService/MintDesktopApiKey");
  EXPECT_EQ(transport_->mints[0].bearer, "at-1");
  const std::string deviceID = store_.GetDeviceID().value();
  EXPECT_THAT(deviceID, MatchesRegex("desktop-[0-9a-f]{32}"));
  EXPECT_EQ(transport_->mints[0].body,
            R"({"deviceId":")" + deviceID + R"(","deviceName":"race-pc"})");

  EXPECT_EQ(store_.GetAccessToken().value(), "at-1");
  EXPECT_EQ(store_.GetRefreshToken().value(), "rt-1");
  EXPECT_EQ(store_.GetExpiresAt().value(), 1700000000000);
  EXPECT_EQ(store_.GetCurrentUser().value(), (CurrentUser{"u1", "ace", "Ann"}));
  EXPECT_EQ(store_.DeviceApiKey().value(), "key-1");
  EXPECT_EQ(store_.GetDeviceName().value(), "race-pc");
  EXPECT_EQ(auth.IsSignedIn().value(), true);

  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "auth:device-key");
  EXPECT_EQ(events[0].second, (json{{"deviceId", deviceID}, {"deviceName", "race-pc"}}));
  EXPECT_EQ(events[1].first, "auth:signed-in");
  EXPECT_TRUE(events[1].second.is_null());
}

TEST_F(AuthServiceTest, OnlyTheCallbackOfAPendingSignInIsTaken) {
  AuthService auth = MakeService();
  std::string state;  // of the latest sign-in begun
  const auto begin = [&] {
    ASSERT_TRUE(auth.BeginSignin());
    state = LastState();
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    std::function<std::optional<std::string>()> linkState;
    bool accepted;
  };
  const auto ours = [&] { return std::optional(state); };
  const auto none = [] { return std::optional<std::string>(); };
  const std::vector<Step> steps = {
      {"no sign-in begun", [] {}, none, false},
      {"begun", begin, ours, true},
      {"the same sign-in again", [] {}, ours, false},
      {"begun, a link without state", begin, none, true},
      {"begun, another sign-in's state", begin, [] { return std::optional<std::string>("x"); },
       false},
      {"...which leaves the sign-in pending for its own link", [] {}, ours, true},
      {"begun twice, the first one's link",
       [&] {
         begin();
         const std::string first = state;
         begin();
         state = first;
       },
       ours, false},
      {"begun, just in time",
       [&] {
         begin();
         clock_.Advance(kSigninPendingLimit);
       },
       ours, true},
      {"begun, too long ago",
       [&] {
         begin();
         clock_.Advance(kSigninPendingLimit + std::chrono::seconds(1));
       },
       ours, false},
      {"begun, then signed out",
       [&] {
         begin();
         ASSERT_TRUE(auth.SignOut());
       },
       ours, false},
      {"the browser could not be opened",
       [&] {
         browser_.fail = true;
         EXPECT_FALSE(auth.BeginSignin());
         browser_.fail = false;
       },
       none, false},
  };
  for (const Step& step : steps) {
    step.before();
    const std::size_t exchangesBefore = transport_->exchanges.size();
    const std::size_t eventsBefore = events_.Events().size();
    const auto linkState = step.linkState();
    auto handled = auth.HandleCallback("code-x", linkState);
    EXPECT_EQ(handled.has_value(), step.accepted) << step.what;
    if (step.accepted) continue;
    EXPECT_EQ(handled.error().Message(), "This sign-in link has expired. Sign in again.")
        << step.what;
    EXPECT_EQ(transport_->exchanges.size(), exchangesBefore) << step.what << ": no request";
    // The callback comes from the browser, so the page learns of the refusal by an event.
    const auto events = events_.Events();
    ASSERT_EQ(events.size(), eventsBefore + 1) << step.what;
    EXPECT_EQ(events.back().first, "auth:signin-failed") << step.what;
    EXPECT_EQ(events.back().second,
              (json{{"message", "This sign-in link has expired. Sign in again."}}))
        << step.what;
  }
}

TEST_F(AuthServiceTest, AFailedExchangeStoresNothingAndSaysWhy) {
  struct Case {
    std::function<base::Result<HttpReply>()> reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {[] { return base::Fail(base::Error::Of(kErrBadRequest, "not an http(s) URL")); },
       "create desktop-exchange request: not an http(s) URL"},
      {[] { return base::Fail("connection refused"); }, "desktop-exchange: connection refused"},
      {[] {
         return HttpReply{400, R"({"at":"at-1"})"};
       },
       "desktop-exchange: status 400"},
      {[] {
         return HttpReply{200, "at=at-1"};
       },
       "decode desktop-exchange response: invalid JSON"},
      {[] {
         return HttpReply{200, R"(["at-1"])"};
       },
       "decode desktop-exchange response: not a JSON object"},
      {[] {
         return HttpReply{200, R"({"at":"at-1","ate":"soon"})"};
       },
       "decode desktop-exchange response: ate is not an integer"},
      {[] {
         return HttpReply{200, R"({"at":7})"};
       },
       "decode desktop-exchange response: at is not a string"},
  };
  AuthService auth = MakeService();
  for (const Case& c : cases) {
    transport_->exchange = c.reply;
    auto handled = SignIn(auth);
    ASSERT_FALSE(handled) << c.error;
    EXPECT_EQ(handled.error().Message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(config_.TokensPath())) << c.error;
    EXPECT_EQ(events_.Events().back(),
              (std::pair<std::string, json>{"auth:signin-failed", {{"message", c.error}}}));
  }
  EXPECT_THAT(events_.Names(), ::testing::Each("auth:signin-failed"));
  EXPECT_TRUE(transport_->mints.empty());
}

TEST(CurrentUserFromExchangeTest, TakesTheFirstNonBlankCandidatePerField) {
  struct Case {
    const char* response;
    CurrentUser user;
  };
  const Case cases[] = {
      {R"({"user":{"userId":"u7"},"nickname":"nick","fullname":"Full Name"})",
       {"u7", "nick", "Full Name"}},
      {R"({"user":{"id":" ","userId":"u2","handle":"h","name":"n"},"userId":"u3"})",
       {"u2", "h", "n"}},
      {R"({"userId":" ","user_id":" u4 ","handle":"","nickname":" nk ","name":"","fullname":"F"})",
       {"u4", "nk", "F"}},
      {R"({"USER":{"ID":"u5","NickName":"x"},"FullName":"Y"})", {"u5", "x", "Y"}},
      {R"({"user":"not an object","handle":"h"})", {"", "h", ""}},
      {R"({"user":{"id":"  ","handle":"\t"},"name":" "})", {"", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(currentUserFromDesktopExchange(json::parse(c.response)), c.user) << c.response;
  }
}

TEST_F(AuthServiceTest, AnExchangeWithoutUserKeepsTheStoredOne) {
  ASSERT_TRUE(store_.SetCurrentUser({"u1", "ace", "Ann"}));
  transport_->exchange = [] { return HttpReply{200, R"({"at":"a","rt":"r","user":{"id":" "}})"}; };
  AuthService auth = MakeService();
  ASSERT_TRUE(SignIn(auth));
  EXPECT_EQ(store_.GetCurrentUser().value(), (CurrentUser{"u1", "ace", "Ann"}));
  EXPECT_EQ(store_.GetRefreshToken().value(), "r");
}

TEST_F(AuthServiceTest, AFailedMintStillSignsInAndIsLogged) {
  transport_->mint = [] { return base::Fail("unavailable: down"); };
  AuthService auth = MakeService();
  base::log::Capture log;
  ASSERT_TRUE(SignIn(auth));
  EXPECT_THAT(log.Matching("MintDesktopApiKey"),
              ElementsAre("MintDesktopApiKey: mint desktop api key: unavailable: down"));
  EXPECT_THAT(events_.Names(), ElementsAre("auth:signed-in"));
  EXPECT_EQ(store_.HasDeviceAPIKey().value(), false);
  EXPECT_EQ(auth.IsSignedIn().value(), true);
}

TEST_F(AuthServiceTest, MintingFailuresStoreNoKey) {
  struct Case {
    const char* accessToken;
    std::function<base::Result<std::string>()> reply;
    const char* error;
    bool called;
  };
  const std::vector<Case> cases = {
      {"   ", nullptr, "access token is required", false},
      {"", nullptr, "access token is required", false},
      {"at", [] { return std::string(R"({"apikey":"   ","deviceId":"d"})"); },
       "mint desktop api key response missing api key", true},
      {"at", [] { return std::string(R"({"deviceId":"d"})"); },
       "mint desktop api key response missing api key", true},
      {"at", [] { return base::Fail(base::Error::Of(kErrBadRequest, "not an http(s) URL")); },
       "create mint desktop api key request: not an http(s) URL", true},
      {"at", [] { return base::Fail("unauthenticated: key revoked"); },
       "mint desktop api key: unauthenticated: key revoked", true},
      {"at", [] { return std::string("apikey=k"); },
       "decode mint desktop api key response: invalid JSON", true},
      {"at", [] { return std::string(R"({"apikey":5})"); },
       "decode mint desktop api key response: apikey is not a string", true},
  };
  AuthService auth = MakeService();
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.Clear());
    ASSERT_TRUE(store_.SetTokens(c.accessToken, "rt", 1));
    transport_->mints.clear();
    transport_->mint = c.reply;
    auto minted = auth.MintDesktopApiKey();
    ASSERT_FALSE(minted) << c.error;
    EXPECT_EQ(minted.error().Message(), c.error);
    EXPECT_EQ(transport_->mints.empty(), !c.called) << c.error;
    EXPECT_EQ(store_.HasDeviceAPIKey().value(), false) << c.error;
  }
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(AuthServiceTest, TheDeviceIdentityIsMadeOnceAndItsNameMended) {
  AuthService auth = MakeService();
  ASSERT_TRUE(store_.SetTokens(" at-2 ", "rt", 1));
  transport_->mint = [] {
    return std::string(R"({"apikey":" key-2 ","deviceId":"  ","deviceName":"Server Name"})");
  };
  ASSERT_TRUE(auth.MintDesktopApiKey());
  const std::string id = store_.GetDeviceID().value();
  EXPECT_THAT(id, MatchesRegex("desktop-[0-9a-f]{32}"));
  EXPECT_EQ(store_.GetDeviceName().value(), "Server Name");
  EXPECT_EQ(store_.DeviceApiKey().value(), "key-2");
  EXPECT_EQ(transport_->mints.back().bearer, "at-2");

  // A blank stored name is replaced by the host name (or "Desktop app"); the id stays.
  struct Case {
    base::Result<std::string> host;
    const char* name;
  };
  const std::vector<Case> cases = {
      {std::string(" race-pc "), "race-pc"},
      {std::string("  "), "Desktop app"},
      {base::Fail("no host name"), "Desktop app"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.SetDevice(id, "   ", "key-2"));
    hostName_ = c.host;
    auto identity = auth.EnsureDeviceIdentity();
    ASSERT_TRUE(identity) << identity.error().Message();
    EXPECT_EQ(identity->id, id);
    EXPECT_EQ(identity->name, c.name);
    EXPECT_EQ(store_.GetDeviceName().value(), c.name);
    EXPECT_EQ(store_.DeviceApiKey().value(), "key-2") << "the key is left alone";
  }
  EXPECT_NE(newDeviceID().value(), newDeviceID().value());
}

TEST_F(AuthServiceTest, AnotherUsersSignInNeverKeepsThePreviousKey) {
  AuthService auth = MakeService();
  ASSERT_TRUE(SignIn(auth));
  ASSERT_EQ(store_.DeviceApiKey().value(), "key-1");
  transport_->exchange = [] {
    return HttpReply{200, R"({"at":"at-2","rt":"rt-2","userId":"u2","handle":"bob"})"};
  };
  transport_->mint = [] { return base::Fail("unavailable: down"); };
  ASSERT_TRUE(SignIn(auth, "code-2"));
  EXPECT_EQ(store_.GetCurrentUser().value().id, "u2");
  EXPECT_EQ(store_.HasDeviceAPIKey().value(), false);
}

TEST_F(AuthServiceTest, ASignInReplacesADamagedStore) {
  std::filesystem::create_directories(std::filesystem::path(config_.TokensPath()).parent_path());
  std::ofstream(config_.TokensPath()) << "not ours";
  AuthService auth = MakeService();
  EXPECT_FALSE(auth.IsSignedIn());
  base::log::Capture log;
  ASSERT_TRUE(SignIn(auth));
  EXPECT_EQ(auth.IsSignedIn().value(), true);
  EXPECT_EQ(store_.DeviceApiKey().value(), "key-1");
  EXPECT_EQ(log.Matching("moved aside").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(config_.TokensPath() + ".damaged"));
}

TEST_F(AuthServiceTest, SignOutForgetsEverything) {
  AuthService auth = MakeService();
  ASSERT_TRUE(SignIn(auth));
  ASSERT_TRUE(auth.SignOut());
  EXPECT_FALSE(std::filesystem::exists(config_.TokensPath()));
  EXPECT_EQ(events_.Names().back(), "auth:signed-out");
  EXPECT_TRUE(events_.Events().back().second.is_null());
  EXPECT_EQ(auth.IsSignedIn().value(), false);
  EXPECT_EQ(auth.GetCurrentUser().value(), CurrentUser{});

  ASSERT_TRUE(store_.SetTokens("", " ", 0));
  EXPECT_EQ(auth.IsSignedIn().value(), true) << "the refresh token is not trimmed";
}

TEST_F(AuthServiceTest, SecretsNeverReachLogsErrorsOrEvents) {
  const std::vector<std::string> secrets = {"code-SECRET-1", "at-SECRET-2", "rt-SECRET-3",
                                            "key-SECRET-4", "code-SECRET-5"};
  transport_->exchange = [] {
    return HttpReply{200, R"({"at":"at-SECRET-2","rt":"rt-SECRET-3","ate":5,"userId":"u1"})"};
  };
  transport_->mint = [] { return std::string(R"({"apikey":"key-SECRET-4"})"); };
  AuthService auth = MakeService();
  base::log::Capture log;
  std::vector<std::string> errors;
  ASSERT_TRUE(SignIn(auth, "code-SECRET-1"));
  // A failed exchange whose answer echoes the secrets, and failed mints.
  transport_->exchange = [] { return HttpReply{200, R"({"at":"at-SECRET-2" oops)"}; };
  errors.push_back(SignIn(auth, "code-SECRET-5").error().Message());
  transport_->mint = [] { return std::string(R"(key-SECRET-4)"); };
  errors.push_back(auth.MintDesktopApiKey().error().Message());
  transport_->mint = [] { return std::string(R"({"apikey":["key-SECRET-4"]})"); };
  errors.push_back(auth.MintDesktopApiKey().error().Message());
  errors.push_back(auth.HandleCallback("code-SECRET-1").error().Message());

  std::vector<std::string> seen = log.Lines();
  seen.insert(seen.end(), errors.begin(), errors.end());
  for (const auto& [name, payload] : events_.Events()) {
    seen.push_back(name + payload.dump());
  }
  for (const std::string& text : seen) {
    for (const std::string& secret : secrets) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
    }
  }
}

TEST_F(AuthServiceTest, TheServicesAnswerThePageByName) {
  AuthService auth = MakeService();
  Registry registry;
  ASSERT_TRUE(RegisterTokenStoreService(registry, store_));
  ASSERT_TRUE(RegisterAuthService(registry, auth));

  struct Call {
    const char* service;
    const char* method;
    json args;
    json result;  // or the error text
    bool ok = true;
  };
  const std::vector<Call> calls = {
      {"AuthService", "IsSignedIn", json::array(), false},
      {"TokenStoreService", "SetTokens", json::array({"a", " ", 17}), nullptr},
      {"TokenStoreService", "SetCurrentUser", json::array({{{"id", " u1"}, {"handle", "h"}}}),
       nullptr},
      {"TokenStoreService", "GetRefreshToken", json::array(), " "},
      {"TokenStoreService", "GetExpiresAt", json::array(), 17},
      {"TokenStoreService", "HasDeviceAPIKey", json::array(), false},
      {"AuthService", "IsSignedIn", json::array(), true},
      {"AuthService",
       "GetCurrentUser",
       json::array(),
       {{"id", "u1"}, {"handle", "h"}, {"name", ""}}},
      {"AuthService", "HandleCallback", json::array({"c"}),
       "This sign-in link has expired. Sign in again.", false},
      {"AuthService", "BeginSignin", json::array(), nullptr},
      {"AuthService", "HandleCallback", json::array({"c", "not-the-state"}),
       "This sign-in link has expired. Sign in again.", false},
      {"AuthService", "HandleCallback", json::array({"c", "s", "extra"}), "", false},
      {"TokenStoreService", "ClearCurrentUser", json::array(), nullptr},
      {"TokenStoreService",
       "GetCurrentUser",
       json::array(),
       {{"id", ""}, {"handle", ""}, {"name", ""}}},
      {"TokenStoreService", "Clear", json::array(), nullptr},
      {"TokenStoreService", "GetAccessToken", json::array(), ""},
  };
  for (const Call& c : calls) {
    auto result = registry.Call(c.service, c.method, c.args);
    const std::string what = std::string(c.service) + "." + c.method;
    ASSERT_EQ(result.has_value(), c.ok) << what;
    if (c.ok) {
      EXPECT_EQ(*result, c.result) << what;
    } else {
      EXPECT_THAT(result.error().Message(), HasSubstr(c.result.get<std::string>())) << what;
    }
  }
}

}  // namespace
}  // namespace stintra::services
