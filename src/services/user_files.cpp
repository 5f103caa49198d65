#include "services/user_files.h"

#include <filesystem>

#include "syscalls/user_folders.h"

namespace stintra::services {
namespace {

base::Result<std::string> Under(base::Result<std::string> folder,
                                std::initializer_list<const char*> parts) {
  if (!folder) return base::Fail(std::move(folder.error()));
  std::filesystem::path path(*folder);
  for (const char* part : parts) {
    path /= part;
  }
  return path.string();
}

bool Blank(const base::Result<std::string>& folder) {
  return !folder || folder->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

base::Result<std::string> DefaultPreferencesPath() {
  return Under(syscalls::UserConfigDir(), {"Stintra", "desktop-preferences.json"});
}

base::Result<std::string> DefaultCachePath() {
  auto cache = syscalls::UserCacheDir();
  if (Blank(cache)) cache = syscalls::UserConfigDir();
  return Under(std::move(cache), {"Stintra", "monitor-app", "cache.jsonl"});
}

base::Result<std::string> DefaultUpdaterConfigPath() {
  return Under(syscalls::UserConfigDir(), {"Stintra", "monitor-app", "updater.json"});
}

base::Result<std::string> DefaultApiKeyPath() {
  return Under(syscalls::UserDataDir(), {"Stintra", "device-api-key"});
}

base::Result<std::string> DefaultLapSpoolDir() {
  return Under(syscalls::UserDataDir(), {"Stintra", "lap-spool"});
}

std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace stintra::services
