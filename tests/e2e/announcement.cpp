/*
 * Parses simfeed's first stdout line into its pid, shared-memory names and optional UDP address,
 * and makes random API keys for runs.
 */
#include "announcement.h"

#include <fmt/format.h>

#include <random>
#include <regex>
#include <sstream>

namespace stintra::e2e {

std::optional<Announcement> ParseAnnouncement(const std::string& firstLine) {
  std::smatch m;
  if (!std::regex_search(firstLine, m, std::regex(R"(pid=(\d+))"))) return std::nullopt;
  Announcement out{m[1], {}, {}};
  constexpr std::string_view kPublishes = " publishes ";
  const auto at = firstLine.find(kPublishes);
  // A line with a pid but no publishes list still gives an announcement, with no names.
  if (at == std::string::npos) return out;
  std::istringstream names(firstLine.substr(at + kPublishes.size()));
  for (std::string name; names >> name;) {
    if (name.starts_with("udp://")) {
      out.udp = name.substr(6);
    } else {
      out.mappings.push_back(name);
    }
  }
  return out;
}

std::string RandomKey(const std::string& prefix) {
  std::random_device rd;
  // Two random words, each formatted as hex padded to eight digits, follow the prefix and a dash.
  return fmt::format("{}-{:08x}{:08x}", prefix, rd(), rd());
}

}  // namespace stintra::e2e
