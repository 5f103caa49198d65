#pragma once

// The user's desktop preferences: one small JSON file in the user's configuration folder.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace stintra::services {

class Registry;

// The scope (user, organisation or global) the page last showed.
struct DesktopScope {
  std::string kind{};
  std::string slug{};
  std::string handle{};
  friend bool operator==(const DesktopScope&, const DesktopScope&) = default;
};

// Whom the desktop streams on behalf of.
struct StreamingTarget {
  std::string kind{};
  std::string userId{};
  std::string userHandle{};
  std::string organizationId{};
  std::string organizationSlug{};
  friend bool operator==(const StreamingTarget&, const StreamingTarget&) = default;
};

// The units the page shows speeds, temperatures and volumes in (data stays metric).
struct DisplayUnits {
  std::string speed = "kmh";      // "kmh" or "mph"
  std::string temperature = "c";  // "c" or "f"
  std::string volume = "l";       // "l" or "gal"
  friend bool operator==(const DisplayUnits&, const DisplayUnits&) = default;
};

struct DesktopPreferences {
  bool autostart = false;
  std::int64_t telemetryRateHz = 10;
  bool pauseOnTray = false;
  std::string serverUrlOverride{};
  std::map<std::string, std::string> installPaths{{"lmu", ""}, {"rf2", ""}};
  DesktopScope lastScope{};
  StreamingTarget streamingTarget{};
  DisplayUnits units{};
  friend bool operator==(const DesktopPreferences&, const DesktopPreferences&) = default;
};

DesktopScope NormaliseLastScope(DesktopScope scope);
StreamingTarget NormaliseStreamingTarget(StreamingTarget target);
// A unit this version does not know is its metric default.
DisplayUnits NormaliseUnits(DisplayUnits units);
DesktopPreferences NormalisePreferences(DesktopPreferences prefs);

// JSON in the file's key order; every key always present.
nlohmann::ordered_json ToJson(const DesktopScope& scope);
nlohmann::ordered_json ToJson(const StreamingTarget& target);
nlohmann::ordered_json ToJson(const DisplayUnits& units);
nlohmann::ordered_json ToJson(const DesktopPreferences& prefs);

// Reads the keys present in `json` over `into`. A key of the wrong type keeps the value `into`
// had and is named in `mistyped` ("autostart must be a boolean").
void ReadJson(const nlohmann::json& json, DesktopScope& into, std::vector<std::string>& mistyped);
void ReadJson(const nlohmann::json& json, StreamingTarget& into,
              std::vector<std::string>& mistyped);
void ReadJson(const nlohmann::json& json, DisplayUnits& into, std::vector<std::string>& mistyped);
void ReadJson(const nlohmann::json& json, DesktopPreferences& into,
              std::vector<std::string>& mistyped);

// The preferences file. Thread-safe: one mutex serialises every operation, and each setter
// holds it across its load, change and save, so two setters never lose each other's update.
class ConfigService {
 public:
  explicit ConfigService(std::string path);

  const std::string& Path() const { return path_; }

  // The stored preferences over the defaults; a missing file gives the defaults. A key of the
  // wrong type keeps its default and the rest of the file still counts.
  base::Result<DesktopPreferences> Load() const;
  base::Status Save(const DesktopPreferences& prefs);

  // The install folder stored for a simulator key; empty when absent or unreadable.
  std::string GetSimInstallPath(const std::string& sim) const;
  // `sim` must be exactly "lmu" or "rf2".
  base::Status SetSimInstallPath(const std::string& sim, const std::string& path);

  DesktopScope GetLastScope() const;
  base::Status SetLastScope(const DesktopScope& scope);
  StreamingTarget GetStreamingTarget() const;
  base::Status SetStreamingTarget(const StreamingTarget& target);

 private:
  base::Result<DesktopPreferences> LoadLocked() const;
  base::Status SaveLocked(const DesktopPreferences& prefs);
  // Load, change, save under one lock; the load error is returned unchanged.
  template <typename Change>
  base::Status Update(Change change);

  const std::string path_;
  mutable std::mutex mu_;  // serialises every file access
};

// Binds "ConfigService.*".
base::Status RegisterConfigService(Registry& registry, ConfigService& service);

}  // namespace stintra::services
