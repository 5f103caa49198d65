#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace stintra::services {

// Who is signed in, as far as the connector needs to know (the streaming target).
struct SignedInUser {
  std::string id{};
  std::string handle{};
};

// Where the connector service finds the device API key that authorises ingest. The sign-in
// flow's token store serves it in the desktop; a plain file serves headless hosts and tests.
class ApiKeySource {
 public:
  virtual ~ApiKeySource() = default;
  // The stored key; empty when none is stored. Never logged.
  virtual base::Result<std::string> DeviceApiKey() = 0;
  // Forgets the stored key (after ingest refused it).
  virtual base::Status ClearDeviceApiKey() = 0;
  // The signed-in user; all empty when nobody is.
  virtual base::Result<SignedInUser> SignedIn() { return SignedInUser{}; }
};

// The key in a file of its own (its first line), written owner-only and replaced atomically.
// Thread-safe: `mu_` serialises the file accesses.
class FileApiKeySource final : public ApiKeySource {
 public:
  explicit FileApiKeySource(std::string path);

  base::Result<std::string> DeviceApiKey() override;
  base::Status ClearDeviceApiKey() override;
  // Stores `key` (setup and tests).
  base::Status Store(const std::string& key);

 private:
  const std::string path_;
  std::mutex mu_;
};

}  // namespace stintra::services
