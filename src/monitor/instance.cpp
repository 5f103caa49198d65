#include "monitor/instance.h"

#include <fmt/format.h>

namespace stintra::monitor {

std::string Instance::SourceID() const {
  if (!ID.empty()) return ID;
  switch (Game) {
    case monitor::Game::kAC:
      return "ac";
    case monitor::Game::kRF2:
    case monitor::Game::kRF2Client:
    case monitor::Game::kLMU:
      return fmt::format("rf2:{}", PID);
    case monitor::Game::kIRacing:
      return "iracing";
    case monitor::Game::kACDedicated:
      return "ac_dedicated:" + Name;
  }
  return Name;
}

}  // namespace stintra::monitor
