#pragma once

// Model records built from a copy of the server's state.

#include <string_view>

#include "base/time.h"
#include "connectors/acsp/state.h"
#include "connectors/connector.h"
#include "model/model.h"

namespace stintra::connectors::acsp {

inline constexpr char kConnectorName[] = "ac_dedicated";

// The session with one driver per car the server has told about. `s.Session` must be set.
model::Session SessionRecord(const ServerSnapshot& s, std::string_view source_id,
                             base::WallTime now);

// One sample per car with position data, by car id, appended to `out`.
void TelemetryRecords(const ServerSnapshot& s, std::string_view source_id, base::WallTime now,
                      TelemetryBatch& out);

}  // namespace stintra::connectors::acsp
