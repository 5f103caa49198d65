#include "ingest/auth_probe.h"

#include <gtest/gtest.h>

#include "connect/testing/dev_server.h"

namespace stintra::ingest {
namespace {

using connect::testing::DevServer;

constexpr char kKey[] = "probe-test-key";

TEST(AuthProbeTest, TellsARejectedKeyEveryTimeOnCleartext) {
  if (DevServer::Script().empty()) GTEST_SKIP() << "ingest dev server not built";
  std::string why;
  auto server = DevServer::Start({"--api-key", kKey}, &why);
  ASSERT_TRUE(server) << why;
  const IngestConfig plain{server->Endpoint(), false, false, {}};
  const auto ctx = base::Context::Background();

  // The service answers a wrong key before reading the request and resets the stream after
  // its answer; that answer must come through on every probe, not now and then be taken for
  // an unreachable service (the agent would then start with a key that is refused).
  constexpr int kProbes = 30;
  for (int i = 0; i < kProbes; ++i) {
    auto rejected = DefaultAuthProbe(ctx, plain, "not-the-key");
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().Is(kErrIngestAuthRejected))
        << "probe " << i << ": " << rejected.error().Message();
  }
  EXPECT_TRUE(DefaultAuthProbe(ctx, plain, kKey));
  EXPECT_EQ(server->Status()["authProbes"], 1);
}

}  // namespace
}  // namespace stintra::ingest
