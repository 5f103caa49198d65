/*
 * Returns the port from the first status-server log line in the agent's stderr, or nothing if no
 * such line appears.
 */
#include "agent_log.h"

#include <regex>

namespace stintra::e2e {

std::optional<int> StatusPortFromLog(const std::string& agentStderr) {
  static const std::regex kLine(R"(status server listening on http://127\.0\.0\.1:(\d+))");
  std::smatch m;
  if (!std::regex_search(agentStderr, m, kLine)) return std::nullopt;
  return std::stoi(m[1]);
}

}  // namespace stintra::e2e
