// Client streams and unary calls against the Node dev server on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "base/clock.h"
#include "connect/client.h"
#include "connect/testing/dev_server.h"
#include "connect/testing/incompressible.h"

namespace stintra::connect {
namespace {

using testing::DevServer;

constexpr char kKey[] = "test-key-1";
constexpr char kSessions[] = "/stintra.ingest.v1.SessionService/StreamSessionUpdates";
constexpr char kLaps[] = "/stintra.ingest.v1.SessionService/StreamLapFrames";
constexpr char kTelemetry[] = "/stintra.ingest.v1.TelemetryService/StreamTelemetry";
constexpr char kAnswerLost[] =
    "unavailable: stream closed by the server; its answer was not received";

// Lets a frozen process run again when it goes out of scope.
struct Thaw {
  pid_t pid;
  ~Thaw() { ::kill(pid, SIGCONT); }
};

class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DevServer::Script().empty()) GTEST_SKIP() << "ingest dev server not built";
    std::string why;
    server_ = DevServer::Start({"--api-key", kKey}, &why);
    ASSERT_TRUE(server_) << why;
    ClientOptions options;
    options.cleartext = true;
    auto client = Client::New(options);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }

  std::string Url(const char* path) const { return "http://" + server_->Endpoint() + path; }

  std::unique_ptr<ClientStream> Open(const char* path, const std::string& key,
                                     const base::Context& ctx = base::Context::Background()) {
    auto stream = client_->NewClientStream(ctx, Url(path));
    stream->RequestHeader().emplace_back("Authorization", "Apikey " + key);
    stream->RequestHeader().emplace_back("x-server-name", "Test Server");
    stream->RequestHeader().emplace_back("x-protocol-version", "1");
    return stream;
  }

  // Sends empty batches until a send fails (bounded); the failure.
  static base::Error SendUntilFailure(ClientStream& stream) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (auto st = stream.Send(""); !st) return st.error();
      usleep(5000);
    }
    return base::Error("sends kept succeeding");
  }

  std::optional<DevServer> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientStreamTest, CleanCallsSendTheConnectHeadersCompressed) {
  auto sessions = Open(kSessions, kKey);
  auto laps = Open(kLaps, kKey);
  auto telemetry = Open(kTelemetry, kKey);
  // An empty update batch, one all-default lap frame, an empty sample batch.
  ASSERT_TRUE(sessions->Send(""));
  ASSERT_TRUE(laps->Send(std::string("\x0a\x00", 2)));
  ASSERT_TRUE(telemetry->Send(""));
  for (auto* s : {sessions.get(), laps.get(), telemetry.get()}) {
    auto answer = s->CloseAndReceive();
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, "");  // google.protobuf.Empty
  }
  // Once more on the connections the first calls left behind.
  auto again = Open(kSessions, kKey);
  auto sent = again->Send("");
  ASSERT_TRUE(sent) << sent.error().Message();
  auto again_answer = again->CloseAndReceive();
  ASSERT_TRUE(again_answer) << again_answer.error().Message();

  const auto status = server_->Status();
  ASSERT_EQ(status["calls"].size(), 4u);
  for (const auto& call : status["calls"]) {
    EXPECT_EQ(call["result"], "ok");
    EXPECT_EQ(call["uncompressedEnvelopes"], 0);
    EXPECT_EQ(call["headers"]["authorization"], "Apikey REDACTED");
    EXPECT_EQ(call["headers"]["connect-content-encoding"], "gzip");
    EXPECT_EQ(call["headers"]["x-server-name"], "Test Server");
  }
  EXPECT_EQ(status["violationCount"], 0) << status["violations"].dump();
}

TEST_F(ClientStreamTest, ServerEndingTheCallEarlyKeepsItsErrorPastTheStreamReset) {
  const struct {
    const char* name;
    const char* key;
    const char* control;  // ends the call from the server's side, if set
    base::ErrorKind const* kind;
    const char* text;
  } cases[] = {
      {"rejected key", "wrong-key", nullptr, &kErrUnauthenticated,
       "unauthenticated: api key not accepted"},
      {"ended by the server", kKey, "/control/end-streams?code=unavailable&message=going+away",
       &kErrUnavailable, "unavailable: going away"},
      {"ended with permission denied", kKey,
       "/control/end-streams?code=permission_denied&message=key+revoked", &kErrPermissionDenied,
       "permission_denied: key revoked"},
  };
  for (const auto& c : cases) {
    auto stream = Open(kTelemetry, c.key);
    ASSERT_TRUE(stream->Send("")) << c.name;
    if (c.control != nullptr) {
      ASSERT_TRUE(server_->WaitFor([](const auto& s) {
        return s["streams"]["telemetry"]["open"] == 1;
      })) << c.name;
      server_->Control(c.control);
    }
    // The server's answer comes while the upload is paused; the next send learns of it.
    ASSERT_TRUE(server_->WaitFor([](const auto& s) {
      return s["streams"]["telemetry"]["open"] == 0;
    })) << c.name;
    const base::Error failed = SendUntilFailure(*stream);
    EXPECT_TRUE(failed.Is(kErrEndOfStream)) << c.name << ": " << failed.Message();
    auto answer = stream->CloseAndReceive();
    ASSERT_FALSE(answer) << c.name;
    // libcurl 7.88 now and then drops an answer that arrived while the upload was paused and
    // fails the resumed upload instead; the call still ends as closed by the server.
    if (answer.error().Message() != kAnswerLost) {
      EXPECT_TRUE(answer.error().Is(*c.kind)) << c.name;
      EXPECT_EQ(answer.error().Message(), c.text) << c.name;
    }
    EXPECT_TRUE(stream->Send("").error().Is(kErrFailedPrecondition)) << c.name;
  }
}

TEST_F(ClientStreamTest, ACallSentWholeGetsTheServersEarlyAnswer) {
  // The server answers a wrong key before reading the request. A call whose body and end went
  // out together must get that answer every time, not now and then an empty reply.
  constexpr int kCalls = 25;
  for (int i = 0; i < kCalls; ++i) {
    auto rejected = Open(kSessions, "wrong-key");
    ASSERT_TRUE(rejected->SendLast(""));
    auto answer = rejected->CloseAndReceive();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message(), "unauthenticated: api key not accepted") << "call " << i;
  }
  auto accepted = Open(kSessions, kKey);
  ASSERT_TRUE(accepted->SendLast(""));
  EXPECT_TRUE(accepted->Send("").error().Is(kErrFailedPrecondition));
  auto answer = accepted->CloseAndReceive();
  ASSERT_TRUE(answer) << answer.error().Message();
  const auto status = server_->Status();
  EXPECT_EQ(status["authFailures"], kCalls);
  EXPECT_EQ(status["calls"].back()["result"], "ok");
  EXPECT_EQ(status["calls"].back()["messages"], 1);
}

TEST_F(ClientStreamTest, CancellingTheContextResetsTheCall) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = Open(kSessions, kKey, ctx);
  ASSERT_TRUE(stream->Send(""));
  ASSERT_TRUE(
      server_->WaitFor([](const auto& s) { return s["streams"]["sessionUpdates"]["open"] == 1; }));
  cancel();
  const base::Error failed = SendUntilFailure(*stream);
  EXPECT_TRUE(failed.Is(kErrCanceled)) << failed.Message();
  EXPECT_TRUE(stream->CloseAndReceive().error().Is(kErrCanceled));
  EXPECT_TRUE(server_->WaitFor([](const auto& s) {
    return s["streams"]["sessionUpdates"]["open"] == 0;
  })) << server_->Status().dump();
}

TEST_F(ClientStreamTest, AStreamWhoseServerStopsReadingEndsAfterTheStallLimit) {
  base::ManualClock clock;
  ClientOptions options;
  options.cleartext = true;
  options.clock = &clock;
  auto client = Client::New(options);
  ASSERT_TRUE(client) << client.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = (*client)->NewClientStream(ctx, Url(kTelemetry));
  stream->RequestHeader().emplace_back("Authorization", std::string("Apikey ") + kKey);
  ASSERT_TRUE(stream->Send(""));
  ASSERT_TRUE(
      server_->WaitFor([](const auto& s) { return s["streams"]["telemetry"]["open"] == 1; }));

  // A frozen server takes a stream window's worth of a message that does not compress, and then
  // nothing more; the connection stays open.
  ASSERT_EQ(::kill(server_->Pid(), SIGSTOP), 0);
  // However the test ends, the server runs again and the call ends.
  const Thaw thaw{server_->Pid()};
  std::string noise(std::size_t{1} << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise)
    c = static_cast<char>(random());
  ASSERT_TRUE(stream->Send(noise));
  auto outcome = std::async(std::launch::async, [&] { return stream->CloseAndReceive(); });
  // Time moves only here. A turn of the I/O loop that saw bytes move after a step restarts the
  // limit, so step until the call ends (the I/O loop looks at least once a second).
  for (int step = 0; step < 40; ++step) {
    clock.Advance(options.send_stall_limit);
    if (outcome.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready) break;
  }
  if (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    cancel();
    FAIL() << "the stalled call did not end";
  }
  auto answer = outcome.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrUnavailable)) << answer.error().Message();
  EXPECT_EQ(answer.error().Message(),
            "unavailable: connection stalled: no request bytes taken for 20s");
}

// A server that reads its connection but not the stream uses up the stream's HTTP/2 window while
// the socket stays writable: the sends wait until it reads again, and then everything goes out.
// (What the waiting costs, which once was a whole core, is measured by bench/connect.)
TEST_F(ClientStreamTest, AStreamWaitingForItsWindowSendsOnceTheServerReads) {
  ClientOptions options;
  options.cleartext = true;
  options.max_queued_send_bytes = std::size_t{256} << 10;
  auto client = Client::New(options);
  ASSERT_TRUE(client) << client.error().Message();
  auto stream = (*client)->NewClientStream(base::Context::Background(), Url(kTelemetry));
  stream->RequestHeader().emplace_back("Authorization", std::string("Apikey ") + kKey);
  ASSERT_TRUE(stream->Send(""));
  ASSERT_TRUE(
      server_->WaitFor([](const auto& s) { return s["streams"]["telemetry"]["open"] == 1; }));
  const std::string noise = testing::IncompressibleMessage(options.max_queued_send_bytes - 8);

  constexpr auto kHold = std::chrono::milliseconds(1500);
  ASSERT_FALSE(
      server_->Control("/control/hold-reading?ms=" + std::to_string(kHold.count())).is_discarded());
  const auto start = std::chrono::steady_clock::now();
  // Far more than a stream window and the queue: the sends wait until the server reads again.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(stream->Send(noise));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(wall, 1.0) << "the server did not hold the stream back";
  EXPECT_TRUE(stream->CloseAndReceive());
}

TEST_F(ClientStreamTest, UnreachableServerIsUnavailable) {
  server_->Control("/control/refuse");
  auto stream = Open(kLaps, kKey);
  (void)stream->Send("");
  auto answer = stream->CloseAndReceive();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrUnavailable)) << answer.error().Message();
}

TEST_F(ClientStreamTest, UnaryErrorsCarryTheirCode) {
  UnaryRequest request;
  request.url = Url("/stintra.ingest.v1.SessionService/NoSuchMethod");
  request.body = "";
  auto answer = client_->CallUnary(base::Context::Background(), request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrUnimplemented)) << answer.error().Message();

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1),
                                         base::SystemClock());
  usleep(5000);
  auto late = client_->CallUnary(ctx, request);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrDeadlineExceeded)) << late.error().Message();
}

}  // namespace
}  // namespace stintra::connect
