#include "chain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <sstream>

#include "agent_log.h"

namespace stintra::e2e {

using namespace std::chrono_literals;

Paths Binaries() {
  return {STINTRA_AGENT_PATH, STINTRA_SIMFEED_PATH};
}

std::filesystem::path TestDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("stintra-e2e-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string RandomKey() {
  std::random_device rd;
  return fmt::format("e2e-{:08x}{:08x}", rd(), rd());
}

long long Int(const nlohmann::json& v) {
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return 0;
}

std::optional<connect::testing::DevServer> StartDevServer(const std::string& apiKey) {
  if (connect::testing::DevServer::Script().empty()) {
    ADD_FAILURE() << "the dev ingest server is not built (./dev build builds it)";
    return std::nullopt;
  }
  std::string why;
  auto server = connect::testing::DevServer::Start({"--api-key", apiKey}, &why);
  if (!server) ADD_FAILURE() << "dev ingest server: " << why;
  return server;
}

std::optional<Feed> StartFeed(const std::vector<std::string>& args,
                              const std::filesystem::path& dir) {
  std::vector<std::string> argv{Binaries().simfeed};
  argv.insert(argv.end(), args.begin(), args.end());
  Feed feed{Child::Start(argv, {}, dir, "simfeed"), {}};
  if (!WaitUntil([&] { return feed.child.Stdout().find('\n') != std::string::npos; }, 10s)) {
    ADD_FAILURE() << "simfeed announced nothing; stderr: " << feed.child.Stderr();
    return std::nullopt;
  }
  const std::string out = feed.child.Stdout();
  feed.firstLine = out.substr(0, out.find('\n'));
  return feed;
}

std::optional<int> AgentStatusPort(const Child& agent) {
  std::optional<int> port;
  if (!WaitUntil([&] { return (port = StatusPortFromLog(agent.Stderr())).has_value(); }, 15s)) {
    ADD_FAILURE() << "the agent did not announce its status server; stderr:\n" << agent.Stderr();
  }
  return port;
}

}  // namespace stintra::e2e
