#pragma once

// The processes of one end-to-end run: the dev ingest server, an emulated simulator and the
// agent between them, each in a folder of the test's own.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "connect/testing/dev_server.h"

namespace stintra::e2e {

struct Paths {
  std::string agent;
  std::string simfeed;
};
Paths Binaries();

// A fresh folder for one test's files.
std::filesystem::path TestDir(const std::string& name);

// A random key nobody else uses.
std::string RandomKey();

// A number of a proto JSON value (64-bit integers come as strings).
long long Int(const nlohmann::json& v);

// The dev server on free ports, accepting `apiKey` only; nullopt (and a test failure) when it
// does not start.
std::optional<connect::testing::DevServer> StartDevServer(const std::string& apiKey);

// simfeed with `args`, once it has announced what it publishes (its first stdout line).
struct Feed {
  Child child;
  std::string firstLine;
};
std::optional<Feed> StartFeed(const std::vector<std::string>& args,
                              const std::filesystem::path& dir);

// The agent's loopback status port, from its "status server listening" log line.
std::optional<int> AgentStatusPort(const Child& agent);

}  // namespace stintra::e2e
