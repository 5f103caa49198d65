#pragma once

#include <optional>
#include <string>

namespace stintra::e2e {

// The loopback port of the agent's status server, from its "status server listening" log line.
std::optional<int> StatusPortFromLog(const std::string& agentStderr);

}  // namespace stintra::e2e
