#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace stintra::connectors {

// The samples of one telemetry tick, in the order the source lists its cars. A tick travels as
// one hand-over so that a full field (128 cars at 50 Hz) costs one thread switch per tick, not
// one per car; the consumer still takes every sample, in order, before the next tick is read.
using TelemetryBatch = std::vector<model::Telemetry>;

using TelemetryStream = std::shared_ptr<base::Channel<TelemetryBatch>>;
using SessionStream = std::shared_ptr<base::Channel<model::Session>>;

// What the monitor's listener relies on from every source.
//
// - ListenTelemetry and ListenSession may be called at about the same time from two threads, and
//   again after a failure; shared start-up (opening memory, sockets, tickers) is done once and is
//   safe against concurrent first calls.
// - An error means the source cannot be read now; the caller retries with back-off, so nothing
//   half-open may make the next call fail for good.
// - On success the call returns at once; records arrive on the channel from a thread of the
//   connector's own until the context given to the call ends. Records are complete values the
//   connector never touches again.
// - When the context ends the connector stops delivering, releases what it opened, never stays
//   blocked on a send, and joins its threads. It may close the channel to end the stream.
class Connector {
 public:
  virtual ~Connector() = default;

  virtual base::Result<TelemetryStream> ListenTelemetry(const base::Context& ctx) = 0;
  virtual base::Result<SessionStream> ListenSession(const base::Context& ctx) = 0;

  // Called from a thread of the connector when it sees that its simulator has gone (its memory
  // stopped changing, its process ended), so that whoever watches the processes can look again
  // at once rather than at its next scan. Set before the first listen call; a connector that
  // cannot tell ignores it.
  virtual void SetOnSourceGone(std::function<void()> callback) { (void)callback; }

  // Which of its simulator's interfaces the connector reads while it runs, for display (for
  // Le Mans Ultimate "LMU shared memory" or "rF2 plug-in"); empty while it reads none, and for
  // sources with only one interface.
  virtual std::string Interface() const { return {}; }
};

}  // namespace stintra::connectors
