#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace stintra::agent {

enum class LogFormat { kText, kJson };

// The command line, as given; what is not given stays unset so that the configuration file and
// the build profile can fill it.
struct Flags {
  bool help = false;
  std::optional<std::string> profile{};
  std::optional<std::string> configFile{};
  std::optional<std::string> ingest{};
  std::optional<bool> ingestTLS{};
  std::optional<std::string> apiKeyFile{};
  std::optional<std::string> statusAddr{};
  std::optional<LogFormat> logFormat{};
  std::optional<base::Duration> duration{};
  std::optional<base::Duration> staleAfter{};
  std::optional<std::string> rf2Path{};
  std::optional<std::string> spoolDir{};
  std::vector<std::uint32_t> pids{};
};

// `args` without the program name.
base::Result<Flags> ParseFlags(std::span<const std::string_view> args);

// The --help text: every flag, the configuration file's keys and the environment.
std::string Usage();

base::Result<LogFormat> ParseLogFormat(std::string_view text);

}  // namespace stintra::agent
