#pragma once

#include <chrono>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connectors/lifecycle.h"
#include "connectors/ac/pages.h"
#include "connectors/ac/records.h"
#include "connectors/connector.h"
#include "utils/mapped_buffer.h"

namespace stintra::connectors::ac {

// The mapping names of the three pages.
struct PageNames {
  std::string Static = "Local\\acpmf_static";
  std::string Physics = "Local\\acpmf_physics";
  std::string Graphics = "Local\\acpmf_graphics";

  // The simulator's names followed by `suffix` (tests pass the emulator's name suffix).
  static PageNames WithSuffix(std::string_view suffix);
};

struct Options {
  ac::Mode Mode = 0;  // 2: offline session; anything else: client
  base::Duration GlobalPollInterval = std::chrono::seconds(1);
  base::Duration TelemetryPollInterval = std::chrono::milliseconds(20);
};

// The connector of an Assetto Corsa client: the player's telemetry every telemetry tick and a
// session with that single driver every session tick, both only while the simulator is live.
class ACConnector final : public Connector {
 public:
  ACConnector(PageNames names, base::Clock& clock, Options options = {});
  ~ACConnector() override = default;

  base::Result<TelemetryStream> ListenTelemetry(const base::Context& ctx) override;
  base::Result<SessionStream> ListenSession(const base::Context& ctx) override;

 private:
  struct Page {
    utils::MappedBuffer buffer;
    std::size_t size;
    std::span<const std::byte> view;  // set once mapped
  };

  base::Status Start();
  void Close();
  void TelemetryLoop(const base::Context& ctx, const TelemetryStream& out);
  void SessionLoop(const base::Context& ctx, const SessionStream& out);
  // One tick each; a record when there is one to send.
  bool GatherTelemetry(model::Telemetry& out);
  std::optional<model::Session> GatherSession();

  Options options_;
  base::Clock& clock_;
  Page static_;
  Page physics_;
  Page graphics_;

  mutable std::shared_mutex mu_;
  ACStatic staticCache_;   // guarded by mu_
  bool staticOK_ = false;  // guarded by mu_

  // Last: destroyed first, so no loop outlives what it uses.
  Lifecycle lifecycle_;
};

}  // namespace stintra::connectors::ac
