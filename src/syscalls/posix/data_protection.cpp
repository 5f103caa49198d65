// Data protection without an operating-system service for it: AES-256-GCM under a per-user
// key from the Secret Service, or from a key file where no Secret Service runs (a headless
// server). Each protector looks the key up once.

#include "syscalls/data_protection.h"

#include <mutex>
#include <optional>

#include "base/log.h"
#include "syscalls/posix/key_file.h"
#include "syscalls/posix/protected_blob.h"
#include "syscalls/posix/secret_service_key.h"
#include "syscalls/user_folders.h"

namespace stintra::syscalls {
namespace {

constexpr std::string_view kKeyFileWarning =
    "no Secret Service: the data protection key is kept in a file only this user may read";

base::Result<posix::SecretKey> FindKey() {
  auto key = posix::SecretServiceKey();
  if (key || !key.error().Is(posix::kErrSecretServiceUnavailable)) return key;

  auto config = UserConfigDir();
  if (!config) return base::Fail(std::move(config.error()));
  const std::string path = *config + "/Stintra/data-protection.key";
  base::log::Warn(std::string(kKeyFileWarning),
                  {{"path", path}, {"reason", key.error().Message()}});
  return posix::KeyFileKey(path);
}

template <typename T>
base::Result<T> InContext(std::string_view function, base::Result<T> result) {
  if (!result) return base::Fail(base::Error::Wrap(function, std::move(result.error())));
  return result;
}

}  // namespace

struct DataProtector::State {
  // A copy of the key, which is looked up on first use.
  base::Result<posix::SecretKey> Key() {
    std::lock_guard lock(mu);
    if (!key) {
      auto found = FindKey();
      if (!found) {
        return base::Fail(base::Error::Wrap("data protection key", std::move(found.error())));
      }
      key = std::move(*found);
    }
    return *key;
  }

  std::mutex mu;
  std::optional<posix::SecretKey> key;
};

DataProtector::DataProtector() : state_(std::make_unique<State>()) {}
DataProtector::DataProtector(DataProtector&& other) noexcept = default;
DataProtector& DataProtector::operator=(DataProtector&& other) noexcept = default;
DataProtector::~DataProtector() = default;

base::Result<std::string> DataProtector::Protect(std::string_view data) const {
  auto key = InContext("CryptProtectData", state_->Key());
  if (!key) return base::Fail(std::move(key.error()));
  return InContext("CryptProtectData", posix::SealBlob(*key, data));
}

base::Result<std::string> DataProtector::Unprotect(std::string_view blob) const {
  // A blob that is not ours is refused before any key is looked up or made.
  if (auto ok = posix::CheckBlob(blob); !ok) {
    return base::Fail(base::Error::Wrap("CryptUnprotectData", std::move(ok.error())));
  }
  auto key = InContext("CryptUnprotectData", state_->Key());
  if (!key) return base::Fail(std::move(key.error()));
  return InContext("CryptUnprotectData", posix::OpenBlob(*key, blob));
}

}  // namespace stintra::syscalls
