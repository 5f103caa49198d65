#pragma once

// What simfeed says on its first line, and a fresh API key for a run.

#include <optional>
#include <string>
#include <vector>

namespace stintra::e2e {

struct Announcement {
  std::string pid;
  std::vector<std::string> mappings;  // shared-memory names, "/" + name on POSIX
  std::string udp;                    // a dedicated AC server's plug-in address, HOST:PORT
};

// Parses "simfeed: KIND pid=N ... publishes NAME..."; nothing without a pid.
std::optional<Announcement> ParseAnnouncement(const std::string& firstLine);

// A random key nobody else uses, starting with `prefix`.
std::string RandomKey(const std::string& prefix = "e2e");

}  // namespace stintra::e2e
