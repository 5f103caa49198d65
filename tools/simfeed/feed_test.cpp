#include "simfeed/feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace stintra::simfeed {
namespace {

base::Result<CliOptions> Parse(std::vector<std::string_view> args) {
  return ParseCli(args);
}

TEST(FeedCliTest, DefaultsFollowTheSimulator) {
  struct Case {
    std::string_view kind;
    std::string_view exe;
  };
  for (const Case& c :
       {Case{"rf2", "rFactor2 Dedicated.exe"}, Case{"iracing", "iRacingSim64DX11.exe"},
        Case{"ac", "acs.exe"}, Case{"acserver", ""}}) {
    auto o = Parse({c.kind});
    ASSERT_TRUE(o) << c.kind;
    EXPECT_EQ(o->exe_name, c.exe);
    EXPECT_EQ(o->feed.race.cars, 20);
    EXPECT_FALSE(o->duration_s);
  }
}

TEST(FeedCliTest, ReadsEveryOption) {
  auto o = Parse({"rf2",
                  "--cars",
                  "128",
                  "--seed",
                  "9",
                  "--time-scale",
                  "30",
                  "--duration",
                  "2.5",
                  "--exe-name",
                  "LMU.exe",
                  "--torn-writes",
                  "--game-mode",
                  "client",
                  "--laps",
                  "3",
                  "--rain",
                  "--yellow-flags",
                  "--suffix",
                  "x1",
                  "--player",
                  "4",
                  "--torn-every",
                  "2",
                  "--stamps",
                  "stamps.txt"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->feed.race.cars, 128);
  EXPECT_EQ(o->feed.race.seed, 9U);
  EXPECT_DOUBLE_EQ(o->feed.time_scale, 30);
  EXPECT_DOUBLE_EQ(*o->duration_s, 2.5);
  EXPECT_EQ(o->exe_name, "LMU.exe");
  EXPECT_TRUE(o->rf2.torn_writes);
  EXPECT_EQ(o->rf2.game_mode, rf2::GameMode::kClient);
  EXPECT_EQ(o->rf2.player, 4);
  EXPECT_EQ(o->feed.race.laps, 3);
  EXPECT_TRUE(o->feed.race.rain && o->feed.race.yellow_flags);
  EXPECT_EQ(o->feed.name_suffix, "x1");
  EXPECT_EQ(o->rf2.torn_every, 2);
  EXPECT_EQ(o->stamps_path, "stamps.txt");

  auto server = Parse({"acserver", "--port", "9600", "--plugin-port", "12000"});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->acserver.port, 9600);
  EXPECT_EQ(server->acserver.plugin, (Endpoint{0x7F000001, 12000}));
}

TEST(FeedCliTest, ClientPublishesAsTheGame) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view exe;
    rf2::GameMode mode;
    std::optional<std::string> suffix;
  };
  const Case cases[] = {
      {{"rf2", "--client"}, "rFactor2.exe", rf2::GameMode::kSinglePlayer, ""},
      {{"rf2", "--client", "--exe-name", "Le Mans Ultimate.exe", "--game-mode", "client"},
       "Le Mans Ultimate.exe",
       rf2::GameMode::kClient,
       ""},
      {{"rf2", "--client", "--suffix", "-t1", "--game-mode", "server-client"},
       "rFactor2.exe",
       rf2::GameMode::kServerAndClient,
       "-t1"},
      // Without --client: a dedicated server under its process id.
      {{"rf2"}, "rFactor2 Dedicated.exe", rf2::GameMode::kServer, std::nullopt},
  };
  for (const Case& c : cases) {
    auto o = Parse(c.args);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->exe_name, c.exe);
    EXPECT_EQ(o->rf2.game_mode, c.mode);
    EXPECT_EQ(o->feed.name_suffix, c.suffix);
  }
}

TEST(FeedCliTest, RejectsBadInput) {
  const std::pair<std::vector<std::string_view>, const char*> bad[] = {
      {{}, "which simulator: rf2, lmu, iracing, ac or acserver?"},
      {{"gt7"}, "unknown simulator \"gt7\""},
      {{"rf2", "--cars", "0"}, "--cars must be 1..128"},
      {{"rf2", "--cars", "many"}, "--cars: not a number: \"many\""},
      {{"rf2", "--cars"}, "--cars needs a value"},
      {{"rf2", "--time-scale", "0"}, "--time-scale must be above 0"},
      {{"rf2", "--game-mode", "arcade"},
       "--game-mode: expected single, server, client or server-client, got \"arcade\""},
      {{"rf2", "--frobnicate"}, "unknown argument \"--frobnicate\""},
      {{"ac", "--cars", "2", "--player", "2"}, "--player must name one of the cars"},
      {{"rf2", "--torn-every", "0"}, "--torn-every must be 1 or more"},
      {{"ac", "--client"}, "--client is for rf2 only"},
      {{"rf2", "--client", "--game-mode", "server"},
       "--client: the game is no dedicated server; use single, client or server-client"},
  };
  for (const auto& [args, message] : bad) {
    auto o = Parse(args);
    ASSERT_FALSE(o) << message;
    EXPECT_EQ(o.error().Message(), message);
  }
}

TEST(FeedCliTest, HelpNeedsNothingElse) {
  auto o = Parse({"--help"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->help);
  EXPECT_NE(Usage().find("--torn-writes"), std::string::npos);
}

TEST(StampLogTest, WritesOneLinePerStampAndReportsAFolderThatIsNotThere) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "simfeed-stamps.txt";
  auto log = StampLog::Open(path.string());
  ASSERT_TRUE(log) << log.error().Message();
  const base::WallTime at{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  (*log)->Write({.stream = "telemetry", .sequence = 1, .session_time = 12.5, .written = at});
  (*log)->Write({.stream = "car_update",
                 .sequence = 2,
                 .car = 3,
                 .session_time = 0.02,
                 .written = at + std::chrono::milliseconds(20)});
  ASSERT_TRUE((*log)->Close());
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text,
            "telemetry 1 -1 12.500000 1700000000123456789\n"
            "car_update 2 3 0.020000 1700000000143456789\n");
  const auto lines = ReadStamps(path.string());
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1].stream, "car_update");
  EXPECT_EQ(lines[1].car, 3);
  EXPECT_EQ(lines[1].wall_ns, 1'700'000'000'143'456'789);

  auto missing = StampLog::Open("/nonexistent-folder/stamps.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open stamps file \"/nonexistent-folder/stamps.txt\": No such file or directory");
}

}  // namespace
}  // namespace stintra::simfeed
