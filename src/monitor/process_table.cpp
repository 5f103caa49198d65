#include "monitor/process_table.h"

namespace stintra::monitor {

std::optional<Game> GameOfProcess(std::string_view name) {
  for (const auto& p : kSimulatorProcesses) {
    if (p.name == name) return p.game;
  }
  return std::nullopt;
}

std::vector<std::string> SimulatorProcessNames() {
  std::vector<std::string> names;
  names.reserve(kSimulatorProcesses.size());
  for (const auto& p : kSimulatorProcesses)
    names.emplace_back(p.name);
  return names;
}

}  // namespace stintra::monitor
