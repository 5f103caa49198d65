#include "services/api_key_source.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "services/auth_text.h"
#include "services/user_files.h"
#include "syscalls/private_files.h"

namespace stintra::services {

FileApiKeySource::FileApiKeySource(std::string path) : path_(std::move(path)) {}

base::Result<std::string> FileApiKeySource::DeviceApiKey() {
  std::lock_guard lock(mu_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec) && !ec) return std::string();
    return base::Fail(base::Errorf("read device key: open {}: {}", path_,
                                   std::generic_category().message(errno)));
  }
  std::string line;
  std::getline(in, line);
  if (in.bad()) return base::Fail(base::Errorf("read device key: read {} failed", path_));
  return TrimSpace(line);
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
