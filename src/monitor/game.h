#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace stintra::monitor {

// The kind of source; selects the connector.
enum class Game : std::uint8_t {
  kRF2,          // "rf2": rFactor 2 through its dedicated-server process
  kRF2Client,    // "rf2" too: the rFactor 2 game, read in client mode
  kLMU,          // "rf2" too: Le Mans Ultimate, through its own mapping or else the plug-in
  kIRacing,      // "iracing"
  kAC,           // "ac": Assetto Corsa client
  kACDedicated,  // "ac_dedicated": Assetto Corsa dedicated server, never a process
};

// "rf2", "iracing", "ac" or "ac_dedicated". Both rFactor 2 kinds are "rf2": peers and the
// cloud know one value for the connector; the process name tells the game apart.
std::string_view GameName(Game game);

}  // namespace stintra::monitor

template <>
struct fmt::formatter<stintra::monitor::Game> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(stintra::monitor::Game g, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(stintra::monitor::GameName(g), ctx);
  }
};
