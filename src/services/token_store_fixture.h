#pragma once

// Test support: a fresh per-user configuration folder for the token store and the data
// protection key beside it, and no session bus, so no Secret Service of the real user is used.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "syscalls/posix/scoped_env.h"

namespace stintra::services::testing {

class IsolatedConfig {
 public:
  IsolatedConfig() = default;
  IsolatedConfig(const IsolatedConfig&) = delete;
  IsolatedConfig& operator=(const IsolatedConfig&) = delete;
  ~IsolatedConfig() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string Dir() const { return (root_ / "config").string(); }
  std::string TokensPath() const { return (root_ / "config" / "Stintra" / "tokens.bin").string(); }

 private:
  static std::filesystem::path MakeRoot() {
    std::string dir = (std::filesystem::temp_directory_path() / "stintra-signin-XXXXXX").string();
    return mkdtemp(dir.data()) != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
  }

  std::filesystem::path root_ = MakeRoot();
  syscalls::testing::ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
  syscalls::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

}  // namespace stintra::services::testing
