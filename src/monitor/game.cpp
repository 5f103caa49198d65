#include "monitor/game.h"

namespace stintra::monitor {

std::string_view GameName(Game game) {
  switch (game) {
    case Game::kRF2:
    case Game::kRF2Client:
    case Game::kLMU:
      return "rf2";
    case Game::kIRacing:
      return "iracing";
    case Game::kAC:
      return "ac";
    case Game::kACDedicated:
      return "ac_dedicated";
  }
  return "";
}

}  // namespace stintra::monitor
