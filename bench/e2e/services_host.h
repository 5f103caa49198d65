#pragma once

// The desktop services without a window, as a process of the end-to-end benchmark: the bundle
// the desktop host builds, streaming one emulated simulator to the dev ingest server, with or
// without the local live view attached, so that the two runs differ by the view alone.

#include <optional>
#include <string>
#include <vector>

namespace stintra::bench {

struct ServicesHostOptions {
  std::string ingest;  // HOST:PORT of the dev ingest server, no TLS
  std::string pid;     // the emulator's process: the only one the monitor sees
  std::string dir;     // preferences, cache and device key go here
  bool liveView = true;
};

// "--ingest HOST:PORT --pid N --dir PATH [--without-live-view]".
std::optional<ServicesHostOptions> ParseServicesHostOptions(const std::vector<std::string>& args);
std::vector<std::string> ServicesHostArgs(const ServicesHostOptions& options);

// The device key comes from STINTRA_API_KEY. Streams until SIGTERM or SIGINT, then prints one
// JSON line with the events the sink received; the process exit status.
int RunServicesHost(const ServicesHostOptions& options);

}  // namespace stintra::bench
