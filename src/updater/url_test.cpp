#include "updater/url.h"

#include <gtest/gtest.h>

namespace stintra::updater {
namespace {

TEST(IsLoopbackHost, OnlyAddressesOfThisMachineAndLocalhost) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.evil.example", false},
      {"127.0.0.1.example", false},
      {"localhost.example", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"[::1", false},
      {"", false},
      {"127.0.0.1:80", false},
      {"10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(CheckFeedURL, PlainHttpOnlyToAnAddressOfThisMachine) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://downloads.example.com/app/releases.stable.json", true},
      {"http://127.0.0.1:8080/app/releases.stable.json", true},
      {"http://[::1]:8080/releases.stable.json", true},
      {"http://LOCALHOST/releases.stable.json", true},
      {"http://127.evil.example/releases.stable.json", false},
      {"http://127.0.0.1.evil.example/releases.stable.json", false},
      {"http://127.0.0.1@evil.example/releases.stable.json", false},
      {"http://downloads.example.com/releases.stable.json", false},
      {"ftp://127.0.0.1/releases.stable.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFeedURL(c.url).has_value(), c.ok) << c.url;
  }
}

}  // namespace
}  // namespace stintra::updater
