#pragma once

// The two interfaces an rF2-family game is read through, by the names shown beside an instance
// and an install, and the mapping Le Mans Ultimate publishes itself. Header-only, so that the
// setup pages name them as the connector does without linking it.

#include <string_view>

namespace stintra::connectors::rf2 {

inline constexpr std::string_view kInterfaceLMU = "LMU shared memory";
inline constexpr std::string_view kInterfacePlugin = "rF2 plug-in";

inline constexpr std::string_view kLMUDataName = "LMU_Data";
// The game's writer lock: two 32-bit words, waiters then busy.
inline constexpr std::string_view kLMULockName = "LMU_SharedMemoryLockData";

}  // namespace stintra::connectors::rf2
