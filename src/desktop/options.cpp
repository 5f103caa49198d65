#include "desktop/options.h"

#include <fmt/format.h>

namespace stintra::desktop {

using base::Fail;

base::Result<Options> ParseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    // The value of an option written as "--name VALUE" or "--name=VALUE".
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
        return std::string(arg.substr(name.size() + 1));
      }
      if (arg == name && i + 1 < args.size()) return std::string(args[++i]);
      return std::nullopt;
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--test-page") {
      options.testPage = true;
    } else if (auto bridge = value("--bridge-ws")) {
      options.bridgeWs = std::move(bridge);
    } else if (auto path = value("--screenshot")) {
      options.screenshot = std::move(path);
    } else if (auto profile = value("--profile")) {
      options.profile = std::move(profile);
    } else if (auto program = value("--update-program")) {
      options.updateProgram = std::move(program);
    } else if (arg.starts_with("--")) {
      return Fail(fmt::format("unknown or incomplete option {:?}", arg));
    } else {
      options.positional.emplace_back(arg);
    }
  }
  if (options.headless && (options.testPage || options.screenshot)) {
    return Fail("--test-page and --screenshot need a window; leave out --headless");
  }
  return options;
}

std::string Usage() {
  return "usage: stintra-desktop [--headless] [--bridge-ws HOST:PORT] [--profile NAME]\n"
         "                       [--update-program PATH] [LINK]\n"
         "\n"
         "  --bridge-ws HOST:PORT  also serve the services to a browser over a loopback\n"
         "                         WebSocket; the address with its token is printed once\n"
         "  --headless             run the services without a window or tray\n"
         "  --profile NAME         build profile whose endpoints to use: dev, staging or\n"
         "                         production (default: the one this build embeds)\n"
         "  --update-program PATH  the program a downloaded update is handed to (default:\n"
         "                         the build's, beside the executable)\n"
         "  --test-page            show the built-in bridge check page\n"
         "  --screenshot PATH      with --test-page: save the window as PNG and quit once\n"
         "                         the check has run\n"
         "  LINK                   a stintra:// link handed over by the system\n";
}

}  // namespace stintra::desktop
