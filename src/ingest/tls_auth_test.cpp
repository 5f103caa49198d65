// TLS with an OpenSSL-made chain and SPKI pins, and the auth probe, against the dev server.

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "connect/testing/dev_server.h"
#include "ingest/auth_probe.h"
#include "ingest/http_client.h"
#include "ingest/sender.h"
#include "ingest/testing/cert_chain.h"
#include "ingest/testing/records.h"
#include "ingest/tlspin/tlspin.h"

namespace stintra::ingest {
namespace {

using connect::testing::DevServer;
using nlohmann::json;

// The API key the dev servers are started with. Probes that pass any other string get a rejection.
constexpr char kKey[] = "tls-test-key";

// Only unauthenticated and permission-denied errors, even when wrapped under "send", become
// kErrIngestAuthRejected. Their text is "ingest auth rejected: " plus the inner message. Other
// errors keep their own text.
TEST(AuthProbeTest, OnlyRefusedKeysMapToRejection) {
  const struct {
    const char* name;
    base::Error err;
    bool rejected;
    std::string text;
  } cases[] = {
      {"unauthenticated",
       connect::NewError(connect::Code::kUnauthenticated, "api key not accepted"), true,
       "ingest auth rejected: api key not accepted"},
      {"permission denied, wrapped",
       base::Error::Wrap("send", connect::NewError(connect::Code::kPermissionDenied, "revoked")),
       true, "ingest auth rejected: revoked"},
      {"unavailable", connect::NewError(connect::Code::kUnavailable, "down"), false,
       "unavailable: down"},
      {"plain", base::Error("dial tcp: refused"), false, "dial tcp: refused"},
  };
  for (const auto& c : cases) {
    const base::Error got = internal::mapAuthErr(c.err);
    EXPECT_EQ(got.Is(kErrIngestAuthRejected), c.rejected) << c.name;
    EXPECT_EQ(got.Message(), c.text) << c.name;
  }
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test when no dev-server script is present. `why` receives the reason if the start
    // fails.
    if (DevServer::Script().empty()) GTEST_SKIP() << "ingest dev server not built";
    std::string why;
    // The server presents the fixture's chain.pem with key.pem and accepts only kKey.
    server_ = DevServer::Start({"--api-key", kKey, "--tls-cert", chain_.Path("chain.pem"),
                                "--tls-key", chain_.Path("key.pem")},
                               &why);
    ASSERT_TRUE(server_) << why;
  }

  // Dereferences the result without checking, so it is only given DER from the fixture chain.
  std::string Pin(const std::string& der) { return *tlspin::SPKIPin(der); }

  testing::CertChain chain_;
  std::optional<DevServer> server_;
};

// Each case pairs a CA file with a pin list. The case either expects a session to reach the server
// over TLS, or expects the given connection-failure log and no server calls.
TEST_F(TlsTest, SenderConnectsOnlyToAPinnedVerifiedChain) {
  const struct {
    const char* name;
    std::string ca;
    std::vector<std::string> pins;
    const char* failure;  // the initial-connection log, or nullptr when streams must flow
  } cases[] = {
      {"intermediate pinned", chain_.Path("root.pem"), {Pin(chain_.IntermediateDer())}, nullptr},
      {"no pins", chain_.Path("root.pem"), {}, nullptr},
      {"unknown pin",
       chain_.Path("root.pem"),
       {Pin(chain_.OtherDer())},
       "ingest connect failed; retrying in 1s: unavailable: tlspin: no pinned SPKI matched "
       "server chain"},
      {"untrusted root, matching pin",
       chain_.Path("other.pem"),
       {Pin(chain_.LeafDer())},
       "ingest connect failed; retrying in 1s: unavailable: SSL certificate problem"},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    // Resets the server between cases so that sessions and calls from an earlier case are not
    // counted.
    server_->Control("/control/reset");
    auto sender = NewIngestSender(server_->Endpoint(), kKey, base::SystemClock(),
                                  {WithCAFile(c.ca), WithTLSPins(c.pins)});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The thread gets its own copy of the context, and Run's result is asserted inside the thread.
    std::thread run([&, cx = ctx] { ASSERT_TRUE(sender->Run(cx)); });
    if (c.failure == nullptr) {
      // Sends the session again on every poll until the server status lists "Secure" under
      // sessions.
      EXPECT_TRUE(server_->WaitFor([&](const json& s) {
        sender->SendSession(testing::Session("Secure"));
        return s["sessions"].contains("Secure");
      })) << c.name;
      EXPECT_TRUE(server_->Status()["connections"][0]["tls"].get<bool>()) << c.name;
    } else {
      // For the failing cases, waits for the exact initial-connection log text. An empty "calls"
      // list then shows that nothing reached the server.
      sender->SendSession(testing::Session("Secure"));
      EXPECT_TRUE(testing::WaitForLine(capture, c.failure)) << c.name;
      EXPECT_TRUE(server_->Status()["calls"].empty()) << c.name;
    }
    // Cancels before joining so the run thread can end. Each case builds a fresh sender and
    // capture.
    cancel();
    run.join();
  }
}

// One client, two handshakes: a pin mismatch, then a server whose certificate has expired. Each
// failure is reported in its own words; the pin's text does not stick to the client.
TEST_F(TlsTest, APinMismatchIsNotBlamedForALaterCertificateFailure) {
  std::string why;
  auto expired = DevServer::Start({"--api-key", kKey, "--tls-cert", chain_.Path("expired.pem"),
                                   "--tls-key", chain_.Path("key.pem")},
                                  &why);
  ASSERT_TRUE(expired) << why;
  // One client holding a single non-matching pin. Reusing it for both dials checks that the second
  // error does not carry the first one's pin text.
  auto http = NewConnectHTTPClient(false, {Pin(chain_.OtherDer())}, chain_.Path("root.pem"));
  ASSERT_TRUE(http) << http.error().Message();
  const auto ctx = base::Context::Background();
  const auto mismatch =
      (*http)->Dial(ctx, "https://" + server_->Endpoint(), std::chrono::seconds(5));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "unavailable: tlspin: no pinned SPKI matched server chain");
  const auto stale = (*http)->Dial(ctx, "https://" + expired->Endpoint(), std::chrono::seconds(5));
  ASSERT_FALSE(stale);
  // The expired-certificate failure must name the expiry; the test only searches for a substring
  // of the message.
  EXPECT_NE(stale.error().Message().find("certificate has expired"), std::string::npos)
      << stale.error().Message();
}

TEST_F(TlsTest, AuthProbeHasThreeOutcomes) {
  // TLS is on, and the intermediate's pin is trusted under root.pem.
  const IngestConfig tls{server_->Endpoint(), true, false, {Pin(chain_.IntermediateDer())}};
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(internal::probeAuth(ctx, tls, kKey, chain_.Path("root.pem")));
  // The server's authProbes counter confirms that exactly one probe reached it.
  EXPECT_EQ(server_->Status()["authProbes"], 1);

  auto rejected = internal::probeAuth(ctx, tls, "not-the-key", chain_.Path("root.pem"));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().Is(kErrIngestAuthRejected));
  EXPECT_EQ(rejected.error().Message(), "ingest auth rejected: api key not accepted");

  // After the refuse control, the probe fails but is not counted as a key rejection.
  server_->Control("/control/refuse");
  auto unreachable = internal::probeAuth(ctx, tls, kKey, chain_.Path("root.pem"));
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().Is(kErrIngestAuthRejected)) << unreachable.error().Message();

  // Plaintext to port 1 on loopback. The failed connection must not be reported as an auth
  // rejection.
  const IngestConfig plain{"127.0.0.1:1", false, false, {}};
  auto refused = DefaultAuthProbe(ctx, plain, kKey);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(kErrIngestAuthRejected));
}

}  // namespace
}  // namespace stintra::ingest
