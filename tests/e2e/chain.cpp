/*
 * Runs the end-to-end chain: it locates the agent and simfeed binaries, starts the dev ingest
 * server, simfeed and the agent as child processes, and polls the agent's status server. The start
 * helpers report problems with ADD_FAILURE and return an empty optional, so a test can ASSERT on
 * the result in its own body. The JSON helpers turn the /instances list and a status document into
 * driver rows and laps per driver, and LapGaps compares the two to find laps that never arrived.
 */
#include "chain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "agent_log.h"
#include "http_get.h"

namespace stintra::e2e {

using namespace std::chrono_literals;

Paths Binaries() {
  return {STINTRA_AGENT_PATH, STINTRA_SIMFEED_PATH};
}

std::filesystem::path TestDir(const std::string& name) {
  // The pid in the name keeps concurrent test processes apart. Removing the directory first clears
  // files left by an earlier run with the same pid.
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("stintra-e2e-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Numbers may arrive as JSON numbers or as strings. Any other type gives 0, and std::stoll throws
// on a string that is not numeric.
long long Int(const nlohmann::json& v) {
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return 0;
}

std::optional<connect::testing::DevServer> StartDevServer(const std::string& apiKey,
                                                          const std::vector<std::string>& args) {
  // An empty script path is reported as a test failure rather than an attempt to start nothing.
  if (connect::testing::DevServer::Script().empty()) {
    ADD_FAILURE() << "the dev ingest server is not built (./dev build builds it)";
    return std::nullopt;
  }
  std::vector<std::string> argv{"--api-key", apiKey};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string why;
  auto server = connect::testing::DevServer::Start(argv, &why);
  if (!server) ADD_FAILURE() << "dev ingest server: " << why;
  return server;
}

std::optional<Feed> StartFeed(const std::vector<std::string>& args,
                              const std::filesystem::path& dir) {
  std::vector<std::string> argv{Binaries().simfeed};
  argv.insert(argv.end(), args.begin(), args.end());
  // The feed counts as started only once its announcement line has arrived.
  return AwaitAnnouncement(Child::Start(argv, {}, dir, "simfeed"));
}

std::optional<Feed> AwaitAnnouncement(Child child) {
  auto line = child.FirstStdoutLine(10s);
  if (!line) {
    ADD_FAILURE() << "simfeed announced nothing; stderr: " << child.Stderr();
    return std::nullopt;
  }
  return Feed{std::move(child), std::move(*line)};
}

Child StartAgent(const connect::testing::DevServer& server, const std::string& apiKey,
                 const std::vector<std::string>& args, const std::filesystem::path& dir,
                 const std::vector<std::string>& env) {
  // Fixed arguments come first and the caller's are appended. The status port 0 lets the system
  // choose, and AgentStatusPort reads the result from the log.
  std::vector<std::string> argv{
      Binaries().agent,  "--profile",     "dev",         "--ingest",     server.Endpoint(),
      "--no-ingest-tls", "--status-addr", "127.0.0.1:0", "--log-format", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment{"STINTRA_API_KEY=" + apiKey};
  environment.insert(environment.end(), env.begin(), env.end());
  return Child::Start(argv, environment, dir, "agent");
}

std::optional<int> AgentStatusPort(const Child& agent) {
  std::optional<int> port;
  // The assignment inside the predicate keeps the last parse result, so the port is empty after a
  // timeout.
  if (!WaitUntil([&] { return (port = StatusPortFromLog(agent.Stderr())).has_value(); }, 15s)) {
    ADD_FAILURE() << "the agent did not announce its status server; stderr:\n" << agent.Stderr();
  }
  return port;
}

std::optional<nlohmann::json> AgentInstances(int statusPort) {
  auto answer = HttpGet(statusPort, "/instances");
  if (!answer || answer->status != 200) return std::nullopt;
  // Parsing with exceptions off yields a value that is not an array on bad input, so the check
  // below rejects it.
  auto instances = nlohmann::json::parse(answer->body, nullptr, false);
  if (!instances.is_array()) return std::nullopt;
  return instances;
}

bool Lists(const nlohmann::json& instances, const std::string& sourceID) {
  return std::ranges::any_of(instances,
                             [&](const nlohmann::json& i) { return i["sourceID"] == sourceID; });
}

std::optional<std::string> StreamingServerName(const nlohmann::json& instances,
                                               const std::string& sourceID) {
  for (const auto& i : instances) {
    // Entries for other sources, entries not streaming, and entries with an empty serverName all
    // count as not streaming yet.
    if (i["sourceID"] != sourceID || !i.value("streaming", false)) continue;
    std::string name = i.value("serverName", "");
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::optional<std::string> WaitForStreaming(const Child& agent, int statusPort,
                                            const std::string& sourceID,
                                            std::chrono::milliseconds limit) {
  std::optional<std::string> serverName;
  const bool streaming = WaitUntil(
      [&] {
        const auto instances = AgentInstances(statusPort);
        // The assignment keeps the server name from the poll that succeeded.
        return instances && (serverName = StreamingServerName(*instances, sourceID));
      },
      limit);
  if (!streaming) {
    ADD_FAILURE() << "instance " << sourceID << " never streamed; agent stderr:\n"
                  << agent.Stderr();
  }
  return serverName;
}

std::vector<SeenDriver> Drivers(const nlohmann::json& session) {
  std::vector<SeenDriver> out;
  // A session without "drivers" gives no rows.
  for (const auto& d : session.value("drivers", nlohmann::json::array())) {
    out.push_back({d.value("name", ""),
                   static_cast<int>(Int(d.value("totalLaps", nlohmann::json(0)))),
                   static_cast<int>(Int(d.value("place", nlohmann::json(0))))});
  }
  return out;
}

std::map<std::string, std::vector<int>> LapsByDriver(const nlohmann::json& status,
                                                     const std::string& serverName) {
  std::map<std::string, std::vector<int>> out;
  for (const auto& l : status["laps"]) {
    if (l["serverName"] != serverName) continue;
    // Laps are grouped by the frame's driverName, and laps without one are grouped under the empty
    // name.
    out[l["frame"].value("driverName", "")].push_back(static_cast<int>(Int(l["lapNumber"])));
  }
  return out;
}

// Returns the first problem found, or an empty string. A driver who completed 3 laps with laps
// {1,3} gives "laps 1,3 arrived", and {1,2} gives "last lap 2 arrived, 3 completed". A driver with
// no laps is reported only from 2 completed laps up.
std::string LapGaps(const std::vector<SeenDriver>& drivers,
                    const std::map<std::string, std::vector<int>>& laps) {
  for (const auto& d : drivers) {
    auto it = laps.find(d.name);
    if (it == laps.end()) {
      if (d.laps >= 2) return fmt::format("{}: no lap arrived but {} completed", d.name, d.laps);
      continue;
    }
    std::vector<int> got = it->second;
    // Sorting a copy makes arrival order irrelevant. A duplicate lap number breaks the +1 step and
    // is reported like a gap.
    std::ranges::sort(got);
    for (std::size_t i = 1; i < got.size(); ++i) {
      if (got[i] != got[i - 1] + 1) {
        return fmt::format("{}: laps {} arrived", d.name, fmt::join(got, ","));
      }
    }
    // got is never empty, because a map entry exists only after at least one lap was added.
    if (got.back() != d.laps) {
      return fmt::format("{}: last lap {} arrived, {} completed", d.name, got.back(), d.laps);
    }
  }
  return {};
}

}  // namespace stintra::e2e
