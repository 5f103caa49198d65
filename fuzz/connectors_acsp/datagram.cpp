// A datagram of any length and content, then the same bytes as a run of datagrams (each after
// a one-byte length) absorbed into one server state that both records are built from.

#include <cstddef>
#include <cstdint>
#include <span>

#include "connectors/acsp/messages.h"
#include "connectors/acsp/records.h"
#include "connectors/acsp/state.h"

using namespace stintra::connectors::acsp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)Decode(input);

  ServerState state;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    if (auto m = Decode(input.subspan(at + 1, n))) state.Absorb(std::move(*m));
    at += 1 + n;
  }
  auto snapshot = std::make_unique<ServerSnapshot>();
  if (!state.Snapshot(*snapshot)) return 0;
  SessionRecord(*snapshot, "ac_dedicated", {});
  stintra::connectors::TelemetryBatch batch;
  TelemetryRecords(*snapshot, "ac_dedicated", {}, batch);
  return 0;
}
