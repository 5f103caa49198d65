#include "agent/config_file.h"

#include <gtest/gtest.h>

namespace stintra::agent {
namespace {

using namespace std::chrono_literals;

TEST(ConfigFile, ReadsEveryKey) {
  auto c = ParseConfigFile("agent.yaml", R"(
ingest:
  url: ingest.example:443
  tls: true
  tls_pins: [pin-a, pin-b]
api_key_file: /etc/stintra/key
status_addr: 127.0.0.1:9090
log_format: json
stale_after: 30s
sim_install_paths:
  rf2: /srv/rf2
acsp:
  - name: club
    listen_udp_port: 12000
    server_address: 127.0.0.1:11000
    realtime_interval: 250ms
    car_info_slots: 32
    source_id: paddock-1
  - {name: second, listen_udp_port: 0, server_address: "[::1]:11001"}
)");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ingestURL, "ingest.example:443");
  EXPECT_EQ(c->ingestTLS, true);
  EXPECT_EQ(c->tlsPins, (std::vector<std::string>{"pin-a", "pin-b"}));
  EXPECT_EQ(c->apiKeyFile, "/etc/stintra/key");
  EXPECT_EQ(c->statusAddr, "127.0.0.1:9090");
  EXPECT_EQ(c->logFormat, LogFormat::kJson);
  EXPECT_EQ(c->staleAfter, 30s);
  EXPECT_EQ(c->simInstallPaths.at("rf2"), "/srv/rf2");
  ASSERT_EQ(c->acsp.size(), 2u);
  EXPECT_EQ(c->acsp[0].Name, "club");
  EXPECT_EQ(c->acsp[0].ListenUDPPort, 12000);
  EXPECT_EQ(c->acsp[0].ServerAddress, "127.0.0.1:11000");
  EXPECT_EQ(c->acsp[0].RealtimeInterval, 250ms);
  EXPECT_EQ(c->acsp[0].CarInfoSlots, 32);
  EXPECT_EQ(c->acsp[0].SourceID, "paddock-1");
  EXPECT_EQ(c->acsp[1].RealtimeInterval, 0s);
  EXPECT_EQ(c->acsp[1].CarInfoSlots, 0);
  EXPECT_EQ(c->acsp[1].SourceID, "");
}

TEST(ConfigFile, EmptyFileSetsNothing) {
  auto c = ParseConfigFile("agent.yaml", "");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ingestURL);
  EXPECT_TRUE(c->acsp.empty());
}

struct BadCase {
  std::string name;
  std::string yaml;
  std::string want;
  // Test names show the case, not its bytes.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadConfigFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadConfigFile, IsRefusedNamingTheFile) {
  auto c = ParseConfigFile("agent.yaml", GetParam().yaml);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("agent.yaml: ")) << c.error().Message();
  EXPECT_NE(c.error().Message().find(GetParam().want), std::string::npos) << c.error().Message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigFile,
    ::testing::Values(
        BadCase{"UnknownTopKey", "ingets: {}", R"(unknown key "ingets" in the file)"},
        BadCase{"UnknownIngestKey", "ingest: {adress: a:1}", R"(unknown key "adress" in ingest)"},
        BadCase{"KeyItself", "api_key: secret", R"(unknown key "api_key")"},
        BadCase{"NotAMapping", "- a\n- b", "the file must be a mapping"},
        BadCase{"Syntax", "ingest: [", "end of"},
        BadCase{"TLSNotBool", "ingest: {tls: maybe}", "ingest.tls: invalid value"},
        BadCase{"LogFormat", "log_format: xml", "log_format: log format must be text or json"},
        BadCase{"BadDuration", "stale_after: soon", "stale_after: invalid duration"},
        BadCase{"ServersNotList", "acsp: {name: a}", "acsp must be a list"},
        BadCase{"ServerWithoutName", "acsp: [{listen_udp_port: 1, server_address: a:1}]",
                "acsp[0].name is required"},
        BadCase{"ServerWithoutPort", "acsp: [{name: a, server_address: a:1}]",
                "acsp[0].listen_udp_port is required"},
        BadCase{"PortOutOfRange", "acsp: [{name: a, listen_udp_port: 70000, server_address: a:1}]",
                "acsp[0].listen_udp_port must be 0..65535"},
        BadCase{"ServerWithoutAddress", "acsp: [{name: a, listen_udp_port: 1}]",
                "acsp[0].server_address is required"},
        BadCase{"UnknownServerKey",
                "acsp: [{name: a, listen_udp_port: 1, server_address: a:1, port: 2}]",
                R"(unknown key "port" in acsp[0])"},
        BadCase{"SameSourceTwice",
                "acsp: [{name: a, listen_udp_port: 1, server_address: a:1},"
                " {name: a, listen_udp_port: 2, server_address: a:1}]",
                R"(acsp[1]: source ID "ac_dedicated:a" is used twice)"},
        BadCase{"IntervalNotDuration",
                "acsp: [{name: a, listen_udp_port: 1, server_address: a:1, "
                "realtime_interval: fast}]",
                "acsp[0].realtime_interval: invalid duration"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stintra::agent
