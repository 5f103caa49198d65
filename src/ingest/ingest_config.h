#pragma once

#include <string>
#include <vector>

namespace stintra::ingest {

// Where and how to reach the ingest service.
struct IngestConfig {
  std::string URL;  // host:port, no scheme
  bool TLS = true;
  // Carried for completeness; never used: server certificates are always verified.
  bool InsecureSkipVerify = false;
  std::vector<std::string> TLSPins;  // empty: no pinning
  // Where completed laps wait on disk until the service confirms them; empty: in memory only.
  std::string LapSpoolDir{};
};

}  // namespace stintra::ingest
