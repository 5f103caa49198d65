#include "services/api_key_source.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "services/auth_text.h"
#include "services/user_files.h"
#include "siminstaller/file_io.h"
#include "syscalls/private_files.h"

namespace stintra::services {

FileApiKeySource::FileApiKeySource(std::string path) : path_(std::move(path)) {}

base::Result<std::string> FileApiKeySource::DeviceApiKey() {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  if (auto made = syscalls::CreatePrivateFolders(FolderOf(path_)); !made) return made;
  if (auto written = syscalls::WritePrivateFileAtomically(path_, TrimSpace(key) + "\n"); !written) {
    return base::Fail(base::Error::Wrap("store device key", std::move(written.error())));
  }
  return {};
}

}  // namespace stintra::services
