#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/game.h"

namespace stintra::monitor {

struct SimulatorProcess {
  std::string_view name;  // executable name, compared exactly (case and extension)
  Game game;
};

// The executables discovery looks for.
inline constexpr std::array<SimulatorProcess, 6> kSimulatorProcesses{{
    {"rFactor2 Dedicated.exe", Game::kRF2},
    {"rFactor2.exe", Game::kRF2Client},
    {"Le Mans Ultimate.exe", Game::kLMU},
    {"iRacingSim64DX11.exe", Game::kIRacing},
    {"iRacingSim64DX12.exe", Game::kIRacing},
    {"acs.exe", Game::kAC},
}};

// The game of an executable name of the table; none for any other name.
std::optional<Game> GameOfProcess(std::string_view name);

// The table's names, as the process enumeration takes them.
std::vector<std::string> SimulatorProcessNames();

}  // namespace stintra::monitor
