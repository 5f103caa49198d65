// The session text: decoded, then used for both records over an empty tick.

#include "connectors/iracing/session_yaml.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connectors/iracing/records.h"

using namespace stintra::connectors::iracing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = ParseSessionInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || !*parsed) return 0;
  const SessionYAML& info = **parsed;
  const Snapshot empty;
  TelemetryRecord(empty, &info, {});
  SessionRecord(empty, &info, {});
  for (const YAMLSector& sector : info.SplitTimeInfo.Sectors) {
    CurrentSector(info.SplitTimeInfo, sector.SectorStartPct);
  }
  return 0;
}
