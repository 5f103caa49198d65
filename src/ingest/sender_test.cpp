// IngestSender against the Node dev server on loopback.

#include "ingest/sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "connect/testing/dev_server.h"
#include "ingest/testing/records.h"

namespace stintra::ingest {
namespace {

using connect::testing::DevServer;
using nlohmann::json;

constexpr char kKey[] = "sender-test-key-42";

// Calls of `kind` whose x-server-name is `server`, as the status lists them.
std::vector<json> Calls(const json& status, const std::string& kind, const std::string& server) {
  std::vector<json> out;
  for (const auto& c : status["calls"]) {
    if (c["kind"] == kind && c["serverName"] == server) out.push_back(c);
  }
  return out;
}

bool OpenCall(const json& status, const std::string& kind, const std::string& server) {
  for (const auto& c : Calls(status, kind, server)) {
    if (c["open"] == true) return true;
  }
  return false;
}

int Counter(const json& status, const std::string& server, const char* field) {
  const auto& sessions = status["sessions"];
  if (!sessions.contains(server)) return 0;
  return sessions[server][field].get<int>();
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DevServer::Script().empty()) GTEST_SKIP() << "ingest dev server not built";
    std::string why;
    server_ = DevServer::Start({"--api-key", kKey}, &why);
    ASSERT_TRUE(server_) << why;
  }

  void TearDown() override {
    for (const auto& line : capture_.Lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << "the API key leaked: " << line;
    }
    cancel_();
    if (run_.joinable()) run_.join();
    sender_.reset();
  }

  void Start(const std::string& key = kKey, std::vector<SenderOption> more = {}) {
    std::vector<SenderOption> options{WithMonitorVersion("1.2.3"), WithClientCaps("deltas"),
                                      WithSourceID("src-1"), WithInsecure()};
    options.insert(options.end(), more.begin(), more.end());
    sender_ = NewIngestSender(server_->Endpoint(), key, base::SystemClock(), options);
    sender_->SetConnector("rf2");
    run_ = std::thread([this, c = ctx_] { ASSERT_TRUE(sender_->Run(c)); });
  }

  // Keeps all three streams busy for `server` until `pred` holds on the status.
  template <typename Pred>
  bool Feed(const std::string& server, Pred pred, int players = 2) {
    int lap = 0;
    return server_->WaitFor([&](const json& status) {
      auto session = testing::Session(server, players);
      session.SessionTime = 10.0 * lap;  // always a change worth a delta
      sender_->SendSession(session);
      sender_->SendTelemetry(testing::Sample(1));
      ++lap;
      sender_->SendLapFrame(testing::Lap(100 + static_cast<std::uint64_t>(lap % 3), lap));
      return pred(status);
    });
  }

  // Keeps feeding `server`'s records until a log line contains `needle`.
  bool FeedUntilLine(const std::string& server, const std::string& needle) {
    return Feed(server, [&](const json&) { return !capture_.Matching(needle).empty(); });
  }

  base::log::Capture capture_;
  std::optional<DevServer> server_;
  std::shared_ptr<IngestSender> sender_;
  std::pair<base::Context, base::CancelFunc> run_ctx_ =
      base::WithCancel(base::Context::Background());
  base::Context ctx_ = run_ctx_.first;
  base::CancelFunc cancel_ = run_ctx_.second;
  std::thread run_;
};

TEST_F(SenderTest, SendsSnapshotThenDeltasWithTheStreamHeaders) {
  Start();
  sender_->SendSession(testing::Session("Srv", 2));
  ASSERT_TRUE(server_->WaitFor([](const json& s) { return Counter(s, "Srv", "snapshots") >= 1; }));
  ASSERT_TRUE(Feed(
      "Srv",
      [](const json& s) {
        return Counter(s, "Srv", "deltas") >= 1 && !s["telemetry"].empty() && !s["laps"].empty();
      },
      5));
  const json status = server_->Status();
  EXPECT_EQ(status["sessions"]["Srv"]["session"]["numPlayers"], 5);
  EXPECT_EQ(status["violationCount"], 0) << status["violations"].dump();
  EXPECT_GE(status["telemetry"]["Srv"]["1"]["detailSnapshots"].get<int>(), 1);
  for (const char* kind : {"sessionUpdates", "telemetry", "lapFrames"}) {
    auto calls = Calls(status, kind, "Srv");
    ASSERT_FALSE(calls.empty()) << kind;
    const json& h = calls.front()["headers"];
    EXPECT_EQ(h["x-protocol-version"], "1") << kind;
    EXPECT_EQ(h["x-connector"], "rf2") << kind;
    EXPECT_EQ(h["x-monitor-version"], "1.2.3") << kind;
    EXPECT_EQ(h["x-client-caps"], "deltas") << kind;
    EXPECT_EQ(h["x-source-id"], "src-1") << kind;
    EXPECT_EQ(h["authorization"], "Apikey REDACTED") << kind;
  }
  // One Run at a time: a second one, while the loops run, fails and changes nothing.
  auto again = sender_->Run(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "ingest sender: already running");
  EXPECT_EQ(capture_.Matching("connected").size(), 1u);
}

TEST_F(SenderTest, OpensNothingBeforeAServerNameAndReopensAllStreamsOnAChange) {
  Start();
  for (int i = 0; i < 50; ++i)
    sender_->SendTelemetry(testing::Sample(1));
  ASSERT_TRUE(
      testing::WaitForLine(capture_, "waiting for server name before opening ingest streams"));
  EXPECT_EQ(server_->Status()["calls"].size(), 0u);

  ASSERT_TRUE(Feed("Alpha", [](const json& s) {
    return OpenCall(s, "sessionUpdates", "Alpha") && OpenCall(s, "telemetry", "Alpha") &&
           !Calls(s, "lapFrames", "Alpha").empty();
  }));
  ASSERT_TRUE(Feed("Beta", [](const json& s) {
    return OpenCall(s, "sessionUpdates", "Beta") && OpenCall(s, "telemetry", "Beta") &&
           !Calls(s, "lapFrames", "Beta").empty() && !OpenCall(s, "sessionUpdates", "Alpha") &&
           !OpenCall(s, "telemetry", "Alpha");
  }));
  EXPECT_EQ(capture_.Matching("server_name changed").front(),
            "server_name changed \"Alpha\" -> \"Beta\"; reconnecting streams");
}

TEST_F(SenderTest, ReconnectsAfterTheServerEndsTheStreamsAndResendsSessionsAsSnapshots) {
  Start();
  ASSERT_TRUE(Feed(
      "Srv",
      [](const json& s) {
        return Counter(s, "Srv", "deltas") >= 1 && OpenCall(s, "telemetry", "Srv");
      },
      3));
  const int snapshots = Counter(server_->Status(), "Srv", "snapshots");
  server_->Control("/control/end-streams?code=unavailable&message=maintenance");
  ASSERT_TRUE(FeedUntilLine("Srv", "connection lost"));
  // The first batch on the new stream carries snapshots even for a session that only changed.
  ASSERT_TRUE(Feed(
      "Srv",
      [&](const json& s) {
        return Counter(s, "Srv", "snapshots") > snapshots && OpenCall(s, "telemetry", "Srv");
      },
      4));
  // The server's own text, unless libcurl 7.88 dropped the answer (see connect/io_loop.cpp).
  bool reported = false;
  for (const auto& line : capture_.Matching("stream closed by server: unavailable: ")) {
    reported |= line.ends_with(": maintenance") ||
                line.ends_with(": stream closed by the server; its answer was not received");
  }
  EXPECT_TRUE(reported) << ::testing::PrintToString(capture_.Lines());
  EXPECT_EQ(server_->Status()["violationCount"], 0);
}

// The server restarts between rounds of laps, dropping the sender's connection while it is
// idle: the first lap of the next round meets the dead stream, and every lap still arrives once,
// in order.
TEST_F(SenderTest, LapsSurviveServerRestarts) {
  Start();
  sender_->SendSession(testing::Session("Srv"));
  constexpr int kRounds = 4;
  constexpr int kLapsPerRound = 10;
  const auto opened = [&] {
    return server_->Status()["streams"]["lapFrames"]["opened"].get<int>();
  };
  int lap = 0;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kLapsPerRound; ++i)
      sender_->SendLapFrame(testing::Lap(7, ++lap));
    ASSERT_TRUE(
        server_->WaitFor([&](const json& s) { return s["laps"].size() == std::size_t(lap); },
                         std::chrono::seconds(30)))
        << "round " << round << ": " << server_->Status()["laps"].size() << " laps arrived";
    if (round == kRounds) break;
    const int streamsBefore = opened();
    server_->Control("/control/restart");
    // The next lap goes out on the dropped stream: the sender must open a new one and resend.
    sender_->SendLapFrame(testing::Lap(7, ++lap));
    ASSERT_TRUE(testing::WaitUntil([&] { return opened() > streamsBefore; }))
        << "round " << round << ": the lap stream was not opened again after the restart";
  }
  int expected = 1;
  const json status = server_->Status();
  for (const auto& frame : status["laps"]) {
    EXPECT_EQ(frame["lapNumber"], expected++) << "laps arrive in order";
  }
  EXPECT_EQ(status["duplicateLaps"], 0);
}

// Laps of the batch being sent still count as not delivered until the service confirms them:
// quitting waits for them.
TEST_F(SenderTest, LapsInFlightCountUntilConfirmed) {
  Start();
  sender_->SendSession(testing::Session("Srv"));
  ASSERT_TRUE(testing::WaitForLine(capture_, "connected"));
  ASSERT_FALSE(server_->Control("/control/hold-reading?ms=1500").is_discarded());
  constexpr std::size_t kLaps = 3;
  for (int lap = 1; lap <= static_cast<int>(kLaps); ++lap)
    sender_->SendLapFrame(testing::Lap(7, lap));
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Read in this order: once nothing is pending, the service has stored every lap.
    const std::size_t pending = sender_->QueuedLapFrames();
    const std::size_t arrived = server_->Status()["laps"].size();
    if (pending == 0) {
      EXPECT_EQ(arrived, kLaps) << "laps counted delivered before they were";
    }
    return pending == 0;
  }));
}

// A service that takes a lap batch and never answers cannot hold the laps: the batch's stream
// ends at its deadline and the laps go out again once the service answers.
TEST_F(SenderTest, ALapBatchWithoutAnAnswerIsSentAgainAfterItsDeadline) {
  Start(kKey, {WithLapConfirmLimit(std::chrono::milliseconds(700))});
  sender_->SendSession(testing::Session("Srv"));
  ASSERT_TRUE(testing::WaitForLine(capture_, "connected"));
  ASSERT_FALSE(server_->Control("/control/hold-reading?ms=3000").is_discarded());
  sender_->SendLapFrame(testing::Lap(7, 1));
  ASSERT_TRUE(testing::WaitForLine(capture_, "deadline"))
      << ::testing::PrintToString(capture_.Lines());
  ASSERT_TRUE(server_->WaitFor([](const json& s) { return !s["laps"].empty(); }))
      << "the lap never arrived";
  EXPECT_TRUE(testing::WaitUntil([&] { return sender_->QueuedLapFrames() == 0; }));
}

// A backlog of laps goes out in capped batches, in order: one refused or oversized batch can
// never hold the whole queue.
TEST_F(SenderTest, ABacklogOfLapsGoesOutInCappedBatches) {
  Start();
  sender_->SendSession(testing::Session("Srv"));
  ASSERT_TRUE(testing::WaitForLine(capture_, "connected"));
  ASSERT_FALSE(server_->Control("/control/hold-reading?ms=1500").is_discarded());
  constexpr int kLaps = 450;
  for (int lap = 1; lap <= kLaps; ++lap)
    sender_->SendLapFrame(testing::Lap(7, lap));
  ASSERT_TRUE(server_->WaitFor([](const json& s) { return s["laps"].size() == kLaps; },
                               std::chrono::seconds(30)))
      << server_->Status()["laps"].size() << " laps arrived";
  const json status = server_->Status();
  EXPECT_GE(status["streams"]["lapFrames"]["messages"].get<int>(), 3) << "at most 200 laps a batch";
  int expected = 1;
  for (const auto& frame : status["laps"])
    EXPECT_EQ(frame["lapNumber"], expected++) << "laps arrive in order";
}

// One lap the service refuses for good, in a backlog: the batches narrow down to it, it goes to
// the rejected file beside the spool after three refusals alone, and every other lap arrives
// once, in order, without the session stream being opened again.
TEST_F(SenderTest, ALapTheServiceRefusesIsSetAsideAndTheRestArrive) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("sender-refused-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Start(kKey, {WithLapSpool(dir.string())});
  sender_->SendSession(testing::Session("Srv"));
  ASSERT_TRUE(testing::WaitForLine(capture_, "connected"));
  ASSERT_FALSE(server_->Control("/control/refuse-lap?driver=7&lap=9").is_discarded());
  constexpr int kLaps = 12;
  for (int lap = 1; lap <= kLaps; ++lap)
    sender_->SendLapFrame(testing::Lap(7, lap));
  ASSERT_TRUE(server_->WaitFor([](const json& s) { return s["laps"].size() == kLaps - 1; },
                               std::chrono::seconds(30)))
      << server_->Status()["laps"].dump();
  ASSERT_TRUE(testing::WaitUntil([&] { return sender_->QueuedLapFrames() == 0; }));
  const json status = server_->Status();
  std::vector<int> arrived;
  for (const auto& frame : status["laps"])
    arrived.push_back(frame["lapNumber"].get<int>());
  EXPECT_EQ(arrived, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}));
  EXPECT_EQ(status["duplicateLaps"], 0);
  EXPECT_GE(status["refusedLapBatches"].get<int>(), LapRefusals::kSetAsideAfter);
  EXPECT_EQ(sender_->SetAsideLapFrames(), 1u);
  EXPECT_EQ(capture_.Matching("lap set aside").size(), 1u);
  EXPECT_EQ(Calls(status, "sessionUpdates", "Srv").size(), 1u) << "the session stream went too";

  const std::string rejected =
      (dir / LapSpool::FileName("Srv")).string() + std::string(LapSpool::kRejectedSuffix);
  EXPECT_TRUE(std::filesystem::exists(rejected));
  EXPECT_GT(std::filesystem::file_size(rejected), 0u);
  std::filesystem::remove_all(dir);
}

// A sender that ends while the service is away (a crash loses nothing more: every lap is on disk
// before it is queued) leaves its laps in the spool; the next sender for the same server name
// sends them before its own, each once, and empties the spool as the service confirms them.
TEST_F(SenderTest, LapsQueuedDuringAnOutageSurviveTheSenderAndArriveOnce) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("sender-spool-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string spoolFile = (dir / LapSpool::FileName("Srv")).string();
  // A sender with the spool, running until the end of its scope.
  struct Running {
    std::shared_ptr<IngestSender> sender;
    std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
    std::thread run;
    ~Running() {
      ctx.second();
      if (run.joinable()) run.join();
    }
  };
  auto start = [&](Running& r) {
    r.sender = NewIngestSender(server_->Endpoint(), kKey, base::SystemClock(),
                               {WithInsecure(), WithLapSpool(dir.string())});
    r.sender->SendSession(testing::Session("Srv"));
    r.run = std::thread([sender = r.sender, ctx = r.ctx.first] { (void)sender->Run(ctx); });
  };

  {
    Running first;
    start(first);
    ASSERT_TRUE(testing::WaitForLine(capture_, "connected"));
    ASSERT_EQ(server_->Control("/control/refuse?drop=1").value("refusing", false), true);
    for (int lap = 1; lap <= 5; ++lap)
      first.sender->SendLapFrame(testing::Lap(7, lap));
    // The laps went out and came back to the queue: the lap stream failed, and they wait again.
    ASSERT_TRUE(testing::WaitForLine(capture_, "lap_frame "));
    EXPECT_TRUE(testing::WaitUntil([&] { return first.sender->QueuedLapFrames() == 5u; }))
        << first.sender->QueuedLapFrames() << " laps queued";
  }
  EXPECT_EQ(server_->Status()["laps"].size(), 0u);
  ASSERT_EQ(server_->Control("/control/accept").value("refusing", true), false);

  Running second;
  start(second);
  second.sender->SendLapFrame(testing::Lap(7, 6));
  ASSERT_TRUE(server_->WaitFor([](const json& s) { return s["laps"].size() >= 6; }))
      << server_->Status()["laps"].dump();
  const json status = server_->Status();
  int expected = 1;
  for (const auto& lap : status["laps"])
    EXPECT_EQ(lap["lapNumber"], expected++) << "kept laps first, then the new one";
  EXPECT_EQ(status["laps"].size(), 6u);
  EXPECT_EQ(status["duplicateLaps"], 0);
  const bool emptied =
      testing::WaitUntil([&] { return std::filesystem::file_size(spoolFile) == 0; });
  EXPECT_TRUE(emptied) << "confirmed laps stay in the spool";
  std::filesystem::remove_all(dir);
}

TEST_F(SenderTest, RejectedKeyIsLoggedWithoutTheKey) {
  Start("wrong-key-zzz");
  // Any of the three loops may be the first to read the answer.
  ASSERT_TRUE(
      FeedUntilLine("Srv", "stream closed by server: unauthenticated: api key not accepted"));
  for (const auto& line : capture_.Lines())
    EXPECT_EQ(line.find("wrong-key-zzz"), std::string::npos);
}

}  // namespace
}  // namespace stintra::ingest
