#include "desktop/window_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stintra::desktop {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

class FakeShell final : public services::Browser, public WindowControls {
 public:
  base::Status OpenURL(std::string_view url) override {
    calls.push_back("open " + std::string(url));
    return {};
  }
  base::Status RestoreAll() override { return Record("restore"); }
  void Minimize() override { Record("minimize"); }
  void ToggleMaximize() override { Record("maximize"); }
  void Close() override { Record("close"); }
  void StartMove() override { Record("move"); }

  std::vector<std::string> calls;

 private:
  base::Status Record(const char* call) {
    calls.emplace_back(call);
    return {};
  }
};

TEST(OpenExternalTest, OpensOnlyWebLinksWithAHost) {
  struct Case {
    const char* url;
    const char* error;  // empty: opened
  };
  const Case cases[] = {
      {"HTTPS://host/path", ""},
      {"http://localhost:8090/user/settings", ""},
      {"mailto:x", R"(unsupported url scheme "mailto")"},
      {"file:///etc/passwd", R"(unsupported url scheme "file")"},
      {"https:///path", "missing url host"},
      {"http://exa mple.com/", "parse url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeShell shell;
    const auto status = OpenExternal(shell, c.url);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(status);
      EXPECT_THAT(shell.calls, ElementsAre(std::string("open ") + c.url));
    } else {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_TRUE(shell.calls.empty());
    }
  }
}

TEST(WindowServiceTest, TheTitleBarsOperationsReachTheWindow) {
  services::Registry registry;
  FakeShell shell;
  ASSERT_TRUE(RegisterWindowService(registry, shell, shell));
  for (const char* method : {"Minimize", "ToggleMaximize", "StartMove", "Close", "Restore"}) {
    const auto result = registry.Call("WindowService", method, json::array());
    ASSERT_TRUE(result) << method;
    EXPECT_TRUE(result->is_null());
  }
  EXPECT_TRUE(registry.Call("WindowService", "OpenExternal",
                            json::array({"https://stintra.example/download"})));
  EXPECT_FALSE(registry.Call("WindowService", "OpenExternal", json::array({42})));
  EXPECT_FALSE(registry.Call("WindowService", "Minimize", json::array({1})));
  EXPECT_THAT(shell.calls, ElementsAre("minimize", "maximize", "move", "close", "restore",
                                       "open https://stintra.example/download"));
}

}  // namespace
}  // namespace stintra::desktop
