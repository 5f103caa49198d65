#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/iracing/header.h"
#include "connectors/iracing/session_yaml.h"
#include "connectors/iracing/snapshot.h"

namespace stintra::connectors::iracing {

// What the two polling loops share: the variable table, reread only when its count or offset
// changes, and the decoded session text, decoded only when SessionInfoUpdate moves. Safe to
// call from both loops at once; each loop brings its own scratch buffer.
class TickReader {
 public:
  // The newest tick, or nothing when the simulator is not connected (status bit 0 clear), the
  // variable table cannot be read, or no consistent copy came out of four tries.
  std::optional<Snapshot> TakeSnapshot(View mapping, std::vector<std::byte>& scratch);

  // The session text of `h` decoded, or the last one that decoded when this one cannot be read
  // or decoded (null before any). One caller at a time reads and decodes; the other waits and
  // reuses the result.
  std::shared_ptr<const SessionYAML> CurrentSessionInfo(View mapping, const Header& h);

 private:
  struct VarEpoch {
    std::int32_t NumVars = 0;
    std::int32_t VarHeaderOffset = 0;
    friend bool operator==(const VarEpoch&, const VarEpoch&) = default;
  };

  std::shared_ptr<const SessionYAML> CachedInfo(std::int32_t update,
                                                std::shared_ptr<const SessionYAML>* last);

  std::mutex mu_;  // guards the fields down to parseMu_
  std::shared_ptr<const VarTable> vars_;
  VarEpoch varEpoch_;
  // A failing table is logged once for the count and offset it failed under, not every tick.
  std::optional<VarEpoch> varFailureLogged_;
  std::shared_ptr<const SessionYAML> sessionInfo_;
  std::int32_t sessionInfoTick_ = 0;

  std::mutex parseMu_;  // one reader and decoder of the session text at a time; guards below
  // The last text that failed to decode: the same bytes are not decoded (nor logged) again.
  std::optional<std::string> failedText_;
  // The area (offset, length) last logged as unreadable, so a bad header is logged once.
  std::optional<std::pair<std::int32_t, std::int32_t>> readFailureLogged_;
};

}  // namespace stintra::connectors::iracing
