#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stintra::desktop {

// The command line of stintra-desktop.
struct Options {
  bool help = false;
  // No window and no tray: the services (and the WebSocket bridge) only.
  bool headless = false;
  // "HOST:PORT" of the loopback WebSocket bridge, when one is wanted.
  std::optional<std::string> bridgeWs;
  // Shows the built-in bridge check page instead of the front-end.
  bool testPage = false;
  // With --test-page: where to save a picture of the window once the check has run.
  std::optional<std::string> screenshot;
  // The build profile whose endpoints to use instead of the built-in one ("dev", "staging",
  // "production").
  std::optional<std::string> profile;
  // The program a downloaded update is handed to, instead of the build's beside the executable.
  std::optional<std::string> updateProgram;
  // The arguments that are not options (a link handed over by the system).
  std::vector<std::string> positional;
};

base::Result<Options> ParseOptions(const std::vector<std::string_view>& args);

std::string Usage();

}  // namespace stintra::desktop
