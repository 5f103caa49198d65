// XDG base directories: the variable when it holds an absolute path (relative ones are to be
// ignored), else the conventional folder under $HOME.

#include "syscalls/user_folders.h"

#include <cstdlib>
#include <string_view>

namespace stintra::syscalls {
namespace {

base::Result<std::string> XdgDir(const char* variable, std::string_view under_home) {
  if (const char* dir = std::getenv(variable); dir != nullptr && dir[0] == '/') {
    return std::string(dir);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return base::Fail(base::Errorf("neither ${} nor $HOME is defined", variable));
  }
  std::string path(home);
  if (!path.ends_with('/')) path.push_back('/');
  path.append(under_home);
  return path;
}

}  // namespace

base::Result<std::string> UserConfigDir() {
  return XdgDir("XDG_CONFIG_HOME", ".config");
}

base::Result<std::string> UserCacheDir() {
  return XdgDir("XDG_CACHE_HOME", ".cache");
}

base::Result<std::string> UserDataDir() {
  return XdgDir("XDG_DATA_HOME", ".local/share");
}

}  // namespace stintra::syscalls
