#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connectors/connector.h"
#include "monitor/game.h"

namespace stintra::monitor {

// One source: a simulator process, or a configured server (PID 0).
struct Instance {
  std::string ID{};           // "<game>:<pid>" for processes
  std::string Name{};         // display name; set for server instances only
  std::uint32_t PID = 0;      // 0 when the source is not a process
  std::string ProcessName{};  // executable name as found; empty for servers
  monitor::Game Game = monitor::Game::kAC;
  std::shared_ptr<connectors::Connector> Connector{};

  // The key under which the instance is registered, reported and streamed.
  std::string SourceID() const;
};

}  // namespace stintra::monitor
