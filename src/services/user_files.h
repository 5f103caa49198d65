#pragma once

// Where the desktop services keep their per-user files. Each path is built from the platform's
// user folders; when a folder cannot be determined the path is an error, never a fallback to
// the working directory.

#include <string>

#include "base/error.h"

namespace stintra::services {

// <config>/Stintra/desktop-preferences.json (%AppData% on Windows, $XDG_CONFIG_HOME on Linux).
base::Result<std::string> DefaultPreferencesPath();

// <cache>/Stintra/monitor-app/cache.jsonl (%LocalAppData% on Windows, $XDG_CACHE_HOME on
// Linux), or under the configuration folder when the cache folder cannot be determined.
base::Result<std::string> DefaultCachePath();

// <config>/Stintra/monitor-app/updater.json (%AppData% on Windows, $XDG_CONFIG_HOME on Linux).
base::Result<std::string> DefaultUpdaterConfigPath();

// <data>/Stintra/device-api-key: the device key until the sign-in flow stores it.
base::Result<std::string> DefaultApiKeyPath();

// <data>/Stintra/lap-spool: completed laps waiting for the ingest service's confirmation.
base::Result<std::string> DefaultLapSpoolDir();

// The folder part of `path` (everything before the last separator), or "" when there is none.
std::string FolderOf(const std::string& path);

}  // namespace stintra::services
