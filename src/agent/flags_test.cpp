#include "agent/flags.h"

#include <gtest/gtest.h>

namespace stintra::agent {
namespace {

using namespace std::chrono_literals;

base::Result<Flags> Parse(std::vector<std::string_view> args) {
  return ParseFlags(args);
}

TEST(Flags, EveryFlagLandsInItsField) {
  auto f = Parse(
      {"--profile",    "staging",        "--config", "a.yaml",        "--ingest",    "h:1",
       "--ingest-tls", "--api-key-file", "/k",       "--status-addr", "127.0.0.1:9", "--log-format",
       "json",         "--duration",     "1.5",      "--stale-after", "30s",         "--rf2-path",
       "/rf2",         "--pid",          "7",        "--pid=8",       "--spool-dir", "/spool"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->profile, "staging");
  EXPECT_EQ(f->configFile, "a.yaml");
  EXPECT_EQ(f->ingest, "h:1");
  EXPECT_EQ(f->ingestTLS, true);
  EXPECT_EQ(f->apiKeyFile, "/k");
  EXPECT_EQ(f->statusAddr, "127.0.0.1:9");
  EXPECT_EQ(f->logFormat, LogFormat::kJson);
  EXPECT_EQ(f->duration, 1500ms);
  EXPECT_EQ(f->staleAfter, 30s);
  EXPECT_EQ(f->rf2Path, "/rf2");
  EXPECT_EQ(f->spoolDir, "/spool");
  EXPECT_EQ(f->pids, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_FALSE(f->help);
}

TEST(Flags, NothingGivenLeavesEverythingUnset) {
  auto f = Parse({});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->profile || f->ingest || f->ingestTLS || f->logFormat || f->duration);
}

TEST(Flags, LastTLSSwitchWins) {
  EXPECT_EQ(Parse({"--ingest-tls", "--no-ingest-tls"})->ingestTLS, false);
  EXPECT_EQ(Parse({"--no-ingest-tls", "--ingest-tls"})->ingestTLS, true);
}

struct BadCase {
  std::string name;
  std::vector<std::string_view> args;
  std::string want;
  // Test names show the case, not its bytes.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadFlags : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFlags, AreRefusedWithAClearMessage) {
  auto f = Parse(GetParam().args);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find(GetParam().want), std::string::npos) << f.error().Message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFlags,
    ::testing::Values(
        BadCase{"KeyFlag", {"--api-key", "secret"}, "shows in the process list"},
        BadCase{"KeyFlagInline", {"--api-key=secret"}, "shows in the process list"},
        BadCase{"Unknown", {"--verbose"}, R"(unknown flag "--verbose")"},
        BadCase{"Positional", {"run"}, R"(unexpected argument "run")"},
        BadCase{"MissingValue", {"--ingest"}, "--ingest needs a value"},
        BadCase{"EmptyValue", {"--profile="}, "--profile: needs a value"},
        BadCase{"SwitchWithValue", {"--ingest-tls=yes"}, "--ingest-tls takes no value"},
        BadCase{"LogFormat", {"--log-format", "xml"}, "log format must be text or json"},
        BadCase{"ZeroDuration", {"--duration", "0"}, "--duration: must be above 0 seconds"},
        BadCase{"NegativeDuration", {"--duration", "-3"}, "--duration"},
        BadCase{"BadPid", {"--pid", "x"}, R"(invalid process id "x")"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Flags, UsageDocumentsEveryFlagAndTheFileKeys) {
  const std::string usage = Usage();
  for (const char* word : {"--profile",       "--config",         "--ingest",
                           "--ingest-tls",    "--no-ingest-tls",  "--api-key-file",
                           "--status-addr",   "--log-format",     "--duration",
                           "--stale-after",   "--rf2-path",       "--pid",
                           "--spool-dir",     "--help",           "STINTRA_API_KEY",
                           "listen_udp_port", "server_address",   "realtime_interval",
                           "car_info_slots",  "source_id",        "tls_pins",
                           "api_key_file",    "sim_install_paths"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace stintra::agent
