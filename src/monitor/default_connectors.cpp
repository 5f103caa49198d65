// The one place that knows the real connectors: the rest of the monitor sees the contract only.

#include <memory>
#include <string>

#include "connectors/ac/ac_connector.h"
#include "connectors/iracing/connector.h"
#include "connectors/rf2/rf2_connector.h"
#include "monitor/monitor.h"

namespace stintra::monitor {

ConnectorFactory DefaultConnectors(base::Clock& clock) {
  return [&clock](Game game, std::uint32_t pid) -> std::shared_ptr<connectors::Connector> {
    switch (game) {
      case Game::kRF2:
        // The plug-in suffixes its buffer names with the process ID.
        return std::make_shared<connectors::rf2::RF2Connector>(std::to_string(pid), clock);
      case Game::kRF2Client:
        // The game's plug-in maps the bare names; its own process ID is still tried first.
        return std::make_shared<connectors::rf2::RF2Connector>(
            std::to_string(pid), clock,
            connectors::rf2::Options{.Mode = connectors::rf2::kModeClient, .GameClient = true});
      case Game::kLMU:
        // The game's own mapping when it publishes one; older builds only have the plug-in.
        return std::make_shared<connectors::rf2::RF2Connector>(
            std::to_string(pid), clock,
            connectors::rf2::Options{
                .Mode = connectors::rf2::kModeClient,
                .GameClient = true,
                .Feed = std::make_shared<connectors::rf2::PreferLMUFeed>(
                    std::make_unique<connectors::rf2::LMUFeed>(),
                    std::make_unique<connectors::rf2::PluginFeed>(
                        std::make_shared<connectors::rf2::MappedBufferSource>(
                            std::to_string(pid), connectors::rf2::kModeClient,
                            connectors::rf2::BufferNaming::kSuffixedThenBare)))});
      case Game::kIRacing:
        return std::make_shared<connectors::iracing::IRacingConnector>(clock);
      case Game::kAC:
        return std::make_shared<connectors::ac::ACConnector>(connectors::ac::PageNames{}, clock);
      case Game::kACDedicated:
        break;  // configured servers bring their own connector
    }
    return nullptr;
  };
}

}  // namespace stintra::monitor
