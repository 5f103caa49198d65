#pragma once

// The processes of one end-to-end run: the dev ingest server, an emulated simulator and the
// agent between them, each in a folder of the test's own.

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "announcement.h"
#include "child.h"
#include "connect/testing/dev_server.h"
#include "truth.h"

namespace stintra::e2e {

struct Paths {
  std::string agent;
  std::string simfeed;
};
Paths Binaries();

// A fresh folder for one test's files.
std::filesystem::path TestDir(const std::string& name);

// A number of a proto JSON value (64-bit integers come as strings).
long long Int(const nlohmann::json& v);

// The dev server on free ports, accepting `apiKey` only; nullopt (and a test failure) when it
// does not start. `args` are added to the server's command line.
std::optional<connect::testing::DevServer> StartDevServer(
    const std::string& apiKey, const std::vector<std::string>& args = {});

// simfeed with `args`, once it has announced what it publishes (its first stdout line).
struct Feed {
  Child child;
  std::string firstLine;
};
std::optional<Feed> StartFeed(const std::vector<std::string>& args,
                              const std::filesystem::path& dir);
// `child`, a simfeed already started, once it has announced itself.
std::optional<Feed> AwaitAnnouncement(Child child);

// The agent streaming to `server` in plain HTTP/2 with `apiKey`, its status port on a free
// loopback port and its log in JSON; `args` say what it attaches to (--pid, --config), `env`
// adds to or replaces its environment.
Child StartAgent(const connect::testing::DevServer& server, const std::string& apiKey,
                 const std::vector<std::string>& args, const std::filesystem::path& dir,
                 const std::vector<std::string>& env = {});

// The agent's loopback status port, from its "status server listening" log line.
std::optional<int> AgentStatusPort(const Child& agent);

// The agent's GET /instances, or nothing when it does not answer.
std::optional<nlohmann::json> AgentInstances(int statusPort);

// Whether `instances` (an answer of AgentInstances) lists `sourceID`.
bool Lists(const nlohmann::json& instances, const std::string& sourceID);
// The server name of the sessions of `sourceID` once it streams.
std::optional<std::string> StreamingServerName(const nlohmann::json& instances,
                                               const std::string& sourceID);

// The server name of `sourceID` once the agent lists it streaming; nullopt (and a test failure)
// when it does not within `limit`.
std::optional<std::string> WaitForStreaming(const Child& agent, int statusPort,
                                            const std::string& sourceID,
                                            std::chrono::milliseconds limit);

// The rebuilt session's drivers, as the tests compare them.
std::vector<SeenDriver> Drivers(const nlohmann::json& session);

// Lap numbers received per driver name.
std::map<std::string, std::vector<int>> LapsByDriver(const nlohmann::json& status,
                                                     const std::string& serverName);

// Empty when every driver's laps arrived: each lap from the first one seen up to the count the
// service holds, none twice.
std::string LapGaps(const std::vector<SeenDriver>& drivers,
                    const std::map<std::string, std::vector<int>>& laps);

}  // namespace stintra::e2e
