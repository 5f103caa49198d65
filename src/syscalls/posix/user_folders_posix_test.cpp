// The XDG rules for the user's folders.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "syscalls/posix/scoped_env.h"
#include "syscalls/user_folders.h"

namespace stintra::syscalls {
namespace {

using testing::ScopedEnv;

TEST(XdgFoldersTest, FollowTheVariablesThenHome) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* config;  // the expected folders, or the expected error
    const char* cache;
    const char* data;
  };
  const std::vector<Case> cases = {
      {"absolute variable", "/xdg/dir", "/home/u", "/xdg/dir", "/xdg/dir", "/xdg/dir"},
      {"relative variable", "xdg/dir", "/home/u", "/home/u/.config", "/home/u/.cache",
       "/home/u/.local/share"},
      {"empty variable", "", "/home/u/", "/home/u/.config", "/home/u/.cache",
       "/home/u/.local/share"},
      {"home only", std::nullopt, "/home/u", "/home/u/.config", "/home/u/.cache",
       "/home/u/.local/share"},
      {"neither", std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME is defined",
       "neither $XDG_CACHE_HOME nor $HOME is defined",
       "neither $XDG_DATA_HOME nor $HOME is defined"},
      {"empty home", std::nullopt, "", "neither $XDG_CONFIG_HOME nor $HOME is defined",
       "neither $XDG_CACHE_HOME nor $HOME is defined",
       "neither $XDG_DATA_HOME nor $HOME is defined"},
  };
  for (const Case& c : cases) {
    const ScopedEnv config_var("XDG_CONFIG_HOME", c.xdg);
    const ScopedEnv cache_var("XDG_CACHE_HOME", c.xdg);
    const ScopedEnv data_var("XDG_DATA_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    auto config = UserConfigDir();
    auto cache = UserCacheDir();
    auto data = UserDataDir();
    EXPECT_EQ(config ? *config : config.error().Message(), c.config) << c.what;
    EXPECT_EQ(cache ? *cache : cache.error().Message(), c.cache) << c.what;
    EXPECT_EQ(data ? *data : data.error().Message(), c.data) << c.what;
  }
}

}  // namespace
}  // namespace stintra::syscalls
