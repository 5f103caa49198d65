// How the agent ends when it cannot run: a clear one-line message and a non-zero status, never
// a crash or a hang; a key the ingest service rejects ends it with status 2.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "chain.h"

namespace stintra::e2e {
namespace {

using namespace std::chrono_literals;

// A UDP port held busy for the test's lifetime.
class BusyUdpPort {
 public:
  // Binding to port 0 on all interfaces lets the system choose a free port, and getsockname reads
  // it back. The socket stays bound until destruction, so the agent cannot listen there.
  BusyUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyUdpPort() { ::close(fd_); }
  BusyUdpPort(const BusyUdpPort&) = delete;
  BusyUdpPort& operator=(const BusyUdpPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct ExitCase {
  std::string name;
  std::vector<std::string> args;  // "{dir}" and "{busy}" are replaced
  std::string config;             // written to {dir}/agent.yaml when not empty
  bool withKey = true;            // STINTRA_API_KEY set
  std::string wantMessage;        // "{busy}" is replaced
  // Test names show the case, not its bytes.
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

// Replaces every occurrence of each placeholder, {dir} first. For example, "acsp: listen {busy}: "
// with port 40000 becomes "acsp: listen 40000: ".
std::string Fill(std::string s, const std::string& dir, int busy) {
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"{dir}", dir}, {"{busy}", std::to_string(busy)}}) {
    for (std::size_t at; (at = s.find(from)) != std::string::npos;)
      s.replace(at, from.size(), to);
  }
  return s;
}

class AgentExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(AgentExit, ExitsWithAClearMessage) {
  const ExitCase& c = GetParam();
  // Each case gets its own directory, named after it.
  const auto dir = TestDir("exit-" + c.name);
  // The port is held before the agent starts, so the BusyUdpPort case finds it taken.
  BusyUdpPort busy;
  // Bounded and attached to no simulator, in case a configuration is wrongly accepted.
  std::vector<std::string> argv{Binaries().agent,
                                "--log-format",
                                "json",
                                "--profile",
                                "dev",
                                "--ingest",
                                "127.0.0.1:1",
                                "--duration",
                                "10",
                                "--pid",
                                std::to_string(::getpid())};
  // Case arguments follow the defaults. The UnknownProfile case expects the agent to report "qa",
  // the later of the two profiles.
  for (const auto& a : c.args)
    argv.push_back(Fill(a, dir.string(), busy.Port()));
  // No file is written for an empty config. The MissingConfigFile case points at none.yaml, which
  // is never created.
  if (!c.config.empty()) {
    std::ofstream(dir / "agent.yaml") << Fill(c.config, dir.string(), busy.Port());
  }
  Child agent = Child::Start(
      argv,
      c.withKey ? std::vector<std::string>{"STINTRA_API_KEY=k-e2e"} : std::vector<std::string>{},
      dir, "agent");

  // An empty status means the agent did not exit within 15 s.
  auto status = agent.WaitExit(15s);
  ASSERT_TRUE(status) << "the agent hung; stderr:\n" << agent.Stderr();
  // Every configuration case expects status 1. The rejected key, which expects 2, is tested
  // separately.
  EXPECT_EQ(*status, 1) << agent.Stderr();
  // The expected text is matched as a substring of stderr after its placeholders are filled.
  EXPECT_NE(agent.Stderr().find(Fill(c.wantMessage, dir.string(), busy.Port())), std::string::npos)
      << agent.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    BadConfiguration, AgentExit,
    ::testing::Values(
        ExitCase{"UnknownProfile", {"--profile", "qa"}, "", true, R"(read build profile "qa")"},
        ExitCase{"ProfilePath",
                 {"--profile", "../production"},
                 "",
                 true,
                 R"(build profile "../production" must be a profile name, not a path)"},
        ExitCase{"MissingKey", {}, "", false, "API key is missing"},
        ExitCase{"EmptyKeyFile",
                 {"--api-key-file", "/dev/null"},
                 "",
                 true,
                 R"(API key file "/dev/null" is empty)"},
        ExitCase{
            "KeyOnTheCommandLine", {"--api-key", "secret"}, "", true, "--api-key is not accepted"},
        ExitCase{"BusyUdpPort",
                 {"--config", "{dir}/agent.yaml"},
                 "acsp:\n  - {name: club, listen_udp_port: {busy}, server_address: "
                 "127.0.0.1:9600}\n",
                 true,
                 "acsp: listen {busy}: "},
        ExitCase{"UnresolvableServerAddress",
                 {"--config", "{dir}/agent.yaml"},
                 "acsp:\n  - {name: club, listen_udp_port: 0, server_address: 127.0.0.1}\n",
                 true,
                 R"(acsp: resolve server address \"127.0.0.1\": )"},
        ExitCase{"UnknownConfigKey",
                 {"--config", "{dir}/agent.yaml"},
                 "ingets:\n  url: a:1\n",
                 true,
                 R"(unknown key "ingets")"},
        ExitCase{
            "MissingConfigFile", {"--config", "{dir}/none.yaml"}, "", true, "read config file"},
        ExitCase{"NonLoopbackStatusAddress",
                 {"--status-addr", "0.0.0.0:0"},
                 "",
                 true,
                 "is not a loopback address"},
        ExitCase{
            "IngestWithoutPort", {"--ingest", "ingest.example"}, "", true, "must be HOST:PORT"},
        ExitCase{"UnknownFlag", {"--fast"}, "", true, R"(unknown flag "--fast")"}),
    [](const auto& param_info) { return param_info.param.name; });

// The server is started with one random key and the agent is given another, so the authentication
// probe is refused.
TEST(AgentExitRejectedKey, ExitsWithStatusTwoAndTheProbesMessage) {
  const auto dir = TestDir("rejected-key");
  auto server = StartDevServer(RandomKey());
  ASSERT_TRUE(server);
  const std::string wrongKey = RandomKey();
  // A key taken by mistake must not leave the agent running: --duration bounds it, and --pid
  // names no simulator so that nothing else on this machine is attached meanwhile.
  Child agent = Child::Start(
      {Binaries().agent, "--profile", "dev", "--ingest", server->Endpoint(), "--no-ingest-tls",
       "--log-format", "json", "--duration", "10", "--pid", std::to_string(::getpid())},
      {"STINTRA_API_KEY=" + wrongKey}, dir, "agent");

  // The bound is longer than the configuration cases' because the agent must first reach the
  // server.
  auto status = agent.WaitExit(20s);
  ASSERT_TRUE(status) << "the agent hung; stderr:\n" << agent.Stderr();
  // Status 2 tells a rejected key apart from the configuration failures, which all exit with 1.
  EXPECT_EQ(*status, 2) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("auth probe: ingest auth rejected"), std::string::npos)
      << agent.Stderr();
  // The wrong key must not appear anywhere in stderr.
  EXPECT_EQ(agent.Stderr().find(wrongKey), std::string::npos) << "the key was shown";
}

}  // namespace
}  // namespace stintra::e2e
