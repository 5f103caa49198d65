#include "siminstaller/sim.h"

namespace stintra::siminstaller {

SteamGame SteamGameOf(const Sim& sim) {
  if (sim == Sim::RF2()) return {"365960", "rFactor 2"};
  if (sim == Sim::LMU()) return {"2399420", "Le Mans Ultimate"};
  return {};
}

std::vector<std::string> ExecutablesOf(const Sim& sim) {
  if (sim == Sim::RF2()) return {"rFactor2.exe", "rFactor2 Dedicated.exe"};
  if (sim == Sim::LMU()) return {"Le Mans Ultimate.exe"};
  return {};
}

}  // namespace stintra::siminstaller
