#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/api_key.h"
#include "agent/flags.h"
#include "base/error.h"
#include "base/time.h"
#include "runtime/config.h"

namespace stintra::agent {

inline constexpr base::Duration kDefaultStaleAfter = std::chrono::seconds(10);

// Everything the agent runs with, resolved from the build profile, the configuration file, the
// flags and the environment (in rising order of precedence).
struct Settings {
  std::string environment{};  // of the build profile
  runtime::Config runtime{};
  std::optional<std::string> statusAddr{};
  std::optional<LogFormat> logFormat{};  // unset: text with a live view on a terminal, else json
  std::optional<base::Duration> duration{};
  base::Duration staleAfter = kDefaultStaleAfter;
  std::vector<std::uint32_t> pids{};  // empty: every simulator process
};

base::Result<Settings> Resolve(const Flags& flags, const EnvLookup& env);

}  // namespace stintra::agent
