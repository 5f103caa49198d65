#include "services/api_key_source.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "services/auth_text.h"
#include "services/user_files.h"
#include "siminstaller/file_io.h"
#include "syscalls/private_files.h"

namespace stintra::services {

void ApiKeySource::WatchKeyChanges(const void* owner, KeyChanged watcher) {
  std::unique_lock lock(watchMu_);
  if (watcher) {
    watchers_[owner] = std::move(watcher);
  } else {
    watchers_.erase(owner);
  }
  idle_.wait(lock, [this] { return calls_ == 0; });
}

void ApiKeySource::KeyChangedNow() {
  std::vector<KeyChanged> watchers;
  {
    std::lock_guard lock(watchMu_);
    if (watchers_.empty()) return;
    for (const auto& [owner, watcher] : watchers_)
      watchers.push_back(watcher);
    ++calls_;
  }
  for (const auto& watcher : watchers)
    watcher();
  {
    std::lock_guard lock(watchMu_);
    --calls_;
  }
  idle_.notify_all();
}

FileApiKeySource::FileApiKeySource(std::string path) : path_(std::move(path)) {}

base::Result<std::string> FileApiKeySource::DeviceApiKey() {
  std::lock_guard lock(mu_);
  return ReadLocked();
}

base::Result<std::string> FileApiKeySource::ReadLocked() const {
  auto text = siminstaller::ReadWholeFile(path_);
  if (!text) {
    if (text.error().Is(siminstaller::kErrFileNotFound)) return std::string();
    return base::Fail(base::Error::Wrap("read device key", std::move(text.error())));
  }
  return TrimSpace(std::string_view(*text).substr(0, text->find('\n')));
}

base::Status FileApiKeySource::ClearDeviceApiKey() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) return base::Fail(base::Errorf("clear device key: {}", ec.message()));
  return {};
}

base::Status FileApiKeySource::Store(const std::string& key) {
  const std::string next = TrimSpace(key);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto before = ReadLocked();
    changed = !next.empty() && (!before || *before != next);
    if (auto made = syscalls::CreatePrivateFolders(FolderOf(path_)); !made) return made;
    if (auto written = syscalls::WritePrivateFileAtomically(path_, next + "\n"); !written) {
      return base::Fail(base::Error::Wrap("store device key", std::move(written.error())));
    }
  }
  if (changed) KeyChangedNow();
  return {};
}

}  // namespace stintra::services
