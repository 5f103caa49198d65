#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "ingest/ingest_config.h"

namespace stintra::runtime {

// Where and how to reach the ingest service.
using IngestConfig = ingest::IngestConfig;

// One Assetto Corsa dedicated server reached over its UDP plug-in interface.
struct ACSPInstance {
  std::string Name{};                  // becomes the instance's Name
  int ListenUDPPort = 0;               // local port the server's plug-in datagrams arrive on
  std::string ServerAddress{};         // the server's plug-in address (host:port) requests go to
  base::Duration RealtimeInterval{0};  // 0 or less: the connector's default
  int CarInfoSlots = 0;                // 0 or less: the connector's default
  std::string SourceID{};              // empty: "ac_dedicated:" + Name
};

struct Config {
  // Authorises ingest. Never logged or shown.
  std::string APIKey{};
  IngestConfig Ingest{};
  // Install directories by simulator key ("rf2", ...).
  std::map<std::string, std::string> SimInstallPaths{};
  // Dedicated servers to attach to; empty in the desktop application.
  std::vector<ACSPInstance> ACSP{};
};

}  // namespace stintra::runtime
