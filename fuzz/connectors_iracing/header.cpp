// The whole mapping as the simulator might leave it. A snapshot is taken the way the polling
// loops take it, and both records are built from it.
//
// Input: one mode byte, then the mapping's bytes. Mode bit 0 hands the bytes over as the whole
// (mostly short) view; otherwise they are laid at the start of a zeroed mapping of full size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "connectors/iracing/records.h"
#include "connectors/iracing/tick_reader.h"
#include "quiet_log.h"

using namespace stintra::connectors::iracing;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stintra::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  std::span<const std::byte> mapping = input;
  static std::vector<std::byte> full(static_cast<std::size_t>(kMappingSize));
  if ((data[0] & 1) == 0) {
    const std::size_t n = std::min(input.size(), full.size());
    std::memcpy(full.data(), input.data(), n);
    std::memset(full.data() + n, 0, full.size() - n);
    mapping = full;
  }
  TickReader reader;
  std::vector<std::byte> scratch;
  const auto snapshot = reader.TakeSnapshot(mapping, scratch);
  if (!snapshot) return 0;
  const auto info = reader.CurrentSessionInfo(mapping, snapshot->Header);
  TelemetryRecord(*snapshot, info.get(), {});
  SessionRecord(*snapshot, info.get(), {});
  return 0;
}
