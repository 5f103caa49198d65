#include "services/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "services/token_store_fixture.h"

namespace stintra::services {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class TokenStoreTest : public ::testing::Test {
 protected:
  testing::IsolatedConfig config_;
  TokenStore store_{config_.TokensPath()};
};

TEST(TokensTest, EncodesEveryKeyInOrderAndDecodesWhatIsThere) {
  Tokens t{"a", "r", 17, "desktop-1", "PC", "key", {"u1", "ace", "Ann"}};
  EXPECT_EQ(EncodeTokens(t),
            R"({"at":"a","rt":"r","ate":17,"deviceId":"desktop-1","deviceName":"PC",)"
            R"("deviceApiKey":"key","currentUser":{"id":"u1","handle":"ace","name":"Ann"}})");
  EXPECT_EQ(EncodeTokens(Tokens{}),
            R"({"at":"","rt":"","ate":0,"deviceId":"","deviceName":"","deviceApiKey":"",)"
            R"("currentUser":{"id":"","handle":"","name":""}})");

  auto back = DecodeTokens(EncodeTokens(t));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeTokens(*back), EncodeTokens(t));

  struct Case {
    const char* text;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"rt":"r"})", ""},
      {R"({"rt":"r","extra":[1]})", ""},
      {R"({"currentUser":null})", ""},
      {R"({"at":"secret-at",)", "invalid JSON"},
      {R"(["secret"])", "not a JSON object"},
      {R"({"ate":"soon"})", "a field has the wrong type"},
      {R"({"currentUser":{"id":7}})", "a field has the wrong type"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeTokens(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(decoded) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().Message(), c.error) << c.text;
    }
  }
}

TEST_F(TokenStoreTest, AStoreWithoutFileIsEmptyAndClearsFine) {
  EXPECT_EQ(store_.GetAccessToken().value_or("?"), "");
  EXPECT_EQ(store_.GetRefreshToken().value_or("?"), "");
  EXPECT_EQ(store_.GetExpiresAt().value_or(-1), 0);
  EXPECT_EQ(store_.HasDeviceAPIKey().value_or(true), false);
  EXPECT_EQ(store_.GetCurrentUser().value_or(CurrentUser{"?", "", ""}), CurrentUser{});
  EXPECT_TRUE(store_.Clear());
  EXPECT_FALSE(std::filesystem::exists(config_.TokensPath()));
}

TEST_F(TokenStoreTest, ValuesComeBackAsStoredExceptWhereTrimmed) {
  ASSERT_TRUE(store_.SetTokens(" at ", " ", 1700000000123));
  ASSERT_TRUE(store_.SetCurrentUser({"  u1 ", "\tace\n", " Ann Lee "}));
  ASSERT_TRUE(store_.SetDevice("desktop-0a", "  ", "   "));

  EXPECT_EQ(store_.GetAccessToken().value(), " at ");
  EXPECT_EQ(store_.GetRefreshToken().value(), " ");
  EXPECT_EQ(store_.GetExpiresAt().value(), 1700000000123);
  EXPECT_EQ(store_.GetCurrentUser().value(), (CurrentUser{"u1", "ace", "Ann Lee"}));
  EXPECT_EQ(store_.GetDeviceID().value(), "desktop-0a");
  EXPECT_EQ(store_.GetDeviceName().value(), "  ");
  EXPECT_EQ(store_.HasDeviceAPIKey().value(), false);

  ASSERT_TRUE(store_.SetDevice("desktop-0a", "PC", " key-1 "));
  EXPECT_EQ(store_.HasDeviceAPIKey().value(), true);
  EXPECT_EQ(store_.DeviceApiKey().value(), "key-1");
  ASSERT_TRUE(store_.ClearDeviceApiKey());
  EXPECT_EQ(store_.HasDeviceAPIKey().value(), false);
  EXPECT_EQ(store_.GetRefreshToken().value(), " ");

  ASSERT_TRUE(store_.ClearCurrentUser());
  EXPECT_EQ(store_.GetCurrentUser().value(), CurrentUser{});
  ASSERT_TRUE(store_.Clear());
  EXPECT_FALSE(std::filesystem::exists(config_.TokensPath()));
}

TEST_F(TokenStoreTest, TheFileIsEncryptedOwnerOnlyAndReplacedWhole) {
  ASSERT_TRUE(store_.SetTokens("access-secret", "refresh-secret", 5));
  ASSERT_TRUE(store_.SetDevice("desktop-1", "PC", "api-key-secret"));

  const std::filesystem::path file = config_.TokensPath();
  const std::string bytes = ReadAll(file);
  for (const char* secret : {"access-secret", "refresh-secret", "api-key-secret", "desktop-1"}) {
    EXPECT_THAT(bytes, ::testing::Not(HasSubstr(secret)));
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("tokens.bin", "data-protection.key"));
  // Another store on the same file (the next start of the program) reads it back.
  EXPECT_EQ(TokenStore(file.string()).DeviceApiKey().value(), "api-key-secret");
}

TEST_F(TokenStoreTest, ADamagedOrForeignFileFailsEveryReadAndChangeButClears) {
  const syscalls::DataProtector protector;
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not encrypted for this user", "garbage that is no blob", "decrypt tokens: "},
      {"encrypted, but not JSON", protector.Protect("rt=secret").value(),
       "parse tokens: invalid JSON"},
      {"encrypted JSON of another shape", protector.Protect(R"({"rt":5})").value(),
       "parse tokens: a field has the wrong type"},
  };
  for (const Case& c : cases) {
    WriteAll(config_.TokensPath(), c.bytes);
    auto got = store_.GetRefreshToken();
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.what;
    EXPECT_TRUE(got.error().Is(kErrTokensUnreadable)) << c.what;
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("secret"))) << c.what;

    auto set = store_.SetTokens("a", "r", 1);
    ASSERT_FALSE(set) << c.what;
    EXPECT_THAT(set.error().Message(), StartsWith(c.error)) << c.what;
    EXPECT_EQ(ReadAll(config_.TokensPath()), c.bytes) << c.what << ": nothing written";

    EXPECT_TRUE(store_.Clear()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(config_.TokensPath())) << c.what;
  }
}

TEST_F(TokenStoreTest, AFreshSignInMovesADamagedFileAsideWithOneWarning) {
  WriteAll(config_.TokensPath(), "damaged");
  base::log::Capture log;
  ASSERT_TRUE(store_.UpdateReplacingDamaged([](Tokens& t) { t.RefreshToken = "r"; }));
  EXPECT_EQ(store_.GetRefreshToken().value(), "r");
  EXPECT_EQ(ReadAll(config_.TokensPath() + ".damaged"), "damaged");
  const auto warnings = log.Matching("token store");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("WARN token store unreadable, moved aside"));

  // A readable store is updated in place, with nothing moved.
  log.Clear();
  ASSERT_TRUE(store_.UpdateReplacingDamaged([](Tokens& t) { t.AccessToken = "a"; }));
  EXPECT_EQ(store_.GetRefreshToken().value(), "r");
  EXPECT_TRUE(log.Matching("token store").empty());
}

TEST(TokenStorePathTest, WithoutAPathEveryOperationFails) {
  TokenStore store("");
  const auto errorOf = [](const auto& result) {
    return result ? std::string("no error") : result.error().Message();
  };
  const std::vector<std::string> errors = {
      errorOf(store.Load()),
      errorOf(store.SetTokens("a", "r", 1)),
      errorOf(store.SetCurrentUser({"u", "", ""})),
      errorOf(store.Clear()),
      errorOf(store.ClearDeviceApiKey()),
      errorOf(store.HasDeviceAPIKey()),
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e, "token store path is empty");
  }
}

TEST(TokenStorePathTest, LivesInTheStintraFolderOfTheConfigFolder) {
  testing::IsolatedConfig config;
  EXPECT_EQ(DefaultTokenStorePath(), config.TokensPath());
}

TEST_F(TokenStoreTest, AnotherUserSigningInTakesThePreviousUsersKeyAway) {
  struct Case {
    CurrentUser previous;
    CurrentUser next;
    bool keyKept;
  };
  const Case cases[] = {
      {{"u1", "ace", "Ann"}, {"u1", "ace2", "Ann B"}, true},  // same id, new handle
      {{"u1", "ace", "Ann"}, {" u1 ", "", ""}, true},
      {{}, {"u2", "bob", "Bob"}, true},  // no previous user known
      {{"u1", "ace", "Ann"}, {"u2", "ace", "Ann"}, false},
      {{"", "ace", ""}, {"", "bob", ""}, false},
      {{"u1", "", ""}, {"", "ace", ""}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.Clear());
    ASSERT_TRUE(store_.SetCurrentUser(c.previous));
    ASSERT_TRUE(store_.SetDevice("desktop-1", "PC", "key-1"));
    ASSERT_TRUE(store_.SetCurrentUser(c.next));
    EXPECT_EQ(store_.HasDeviceAPIKey().value(), c.keyKept)
        << c.previous.id << "/" << c.previous.handle << " -> " << c.next.id << "/" << c.next.handle;
    EXPECT_EQ(store_.GetDeviceID().value(), "desktop-1");
  }
}

TEST_F(TokenStoreTest, ConcurrentUpdatesNeverLoseOneAnother) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([this] {
        for (int n = 0; n < kEach; ++n) {
          EXPECT_TRUE(store_.Update([](Tokens& t) { ++t.AccessTokenExpiresAt; }));
        }
      });
    }
  }
  EXPECT_EQ(store_.GetExpiresAt().value(), kThreads * kEach);
}

}  // namespace
}  // namespace stintra::services
