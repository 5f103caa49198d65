// A variable table and a tick buffer: the first byte is the number of descriptions, which
// follow from offset 1; the whole input is also the tick buffer the values are read from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "connectors/iracing/header.h"
#include "connectors/iracing/records.h"
#include "connectors/iracing/snapshot.h"

using namespace stintra::connectors::iracing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  Header h;
  h.NumVars = data[0];
  h.VarHeaderOffset = 1;
  auto table = DecodeVarHeaders(bytes, h);
  if (!table) return 0;
  const Snapshot s{1, h, std::make_shared<const VarTable>(std::move(*table)), bytes};
  for (const auto& [name, v] : *s.Vars) {
    s.Float(name);
    s.Int(name);
    s.Float(name, std::int64_t{v.Count} - 1);
    s.IntArray(name);
    s.FloatArray(name);
    s.BoolArray(name);
  }
  SessionYAML info;
  info.DriverInfo.Drivers.resize(2);
  info.DriverInfo.Drivers[1].CarIdx = data[0];
  info.SplitTimeInfo.Sectors = {{0, 0.0}, {1, 0.5}};
  TelemetryRecord(s, &info, {});
  SessionRecord(s, &info, {});
  return 0;
}
