#pragma once

#include <condition_variable>
#include <functional>
#include <map>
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
// Thread-safe: watchMu_ guards watchers_ and calls_; the watchers run without it.
class ApiKeySource {
 public:
  // Runs after a new key took the place of another (or of none): on the storing thread, with no
  // lock of the source held.
  using KeyChanged = std::function<void()>;

  virtual ~ApiKeySource() = default;

  // Sets or replaces the watcher of `owner` (empty: removes it). Returns once no watcher runs,
  // so the owner of a replaced one may go away afterwards; a watcher never calls this itself.
  void WatchKeyChanges(const void* owner, KeyChanged watcher);
  // The stored key; empty when none is stored. Never logged.
  virtual base::Result<std::string> DeviceApiKey() = 0;
  // Forgets the stored key (after ingest refused it).
  virtual base::Status ClearDeviceApiKey() = 0;
  // The signed-in user; all empty when nobody is.
  virtual base::Result<SignedInUser> SignedIn() { return SignedInUser{}; }

 protected:
  // Implementations call it, holding none of their locks, after storing a different key.
  void KeyChangedNow();

 private:
  std::mutex watchMu_;
  std::condition_variable idle_;
  std::map<const void*, KeyChanged> watchers_;
  int calls_ = 0;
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
  base::Result<std::string> ReadLocked() const;  // mu_ held

  const std::string path_;
  std::mutex mu_;
};

}  // namespace stintra::services
