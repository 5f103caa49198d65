#include "monitor/listener.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "monitor/test_support.h"

namespace stintra::monitor {
namespace {

using namespace std::chrono_literals;
using testing::ClosingHandler;
using testing::FakeConnector;
using testing::Journal;
using testing::LogWatch;
using testing::RecordingHandler;
using testing::Sample;
using testing::SessionOn;

constexpr std::string_view kWhere = "source=rf2:42 process=rFactor2 Dedicated.exe pid=42";

std::shared_ptr<Instance> Rf2Instance(std::shared_ptr<connectors::Connector> connector) {
  auto instance = std::make_shared<Instance>();
  instance->ID = "rf2:42";
  instance->PID = 42;
  instance->ProcessName = "rFactor2 Dedicated.exe";
  instance->Game = Game::kRF2;
  instance->Connector = std::move(connector);
  return instance;
}

// A session stream that already holds one record, so its loop never waits on the clock.
connectors::SessionStream ReadySessionStream() {
  auto stream = std::make_shared<base::Channel<model::Session>>(1);
  stream->Send(base::Context::Background(), SessionOn("S"));
  return stream;
}

struct Fixture {
  explicit Fixture(std::vector<std::string> closing = {}) {
    std::vector<std::shared_ptr<DataHandler>> handlers;
    for (const char* name : {"A", "B"}) {
      recorders.push_back(std::make_shared<RecordingHandler>(name, journal));
      handlers.push_back(recorders.back());
    }
    for (auto& name : closing)
      handlers.push_back(std::make_shared<ClosingHandler>(name, journal));
    listener = std::make_unique<ConnectorListener>(Rf2Instance(connector), handlers, clock);
  }

  LogWatch logs;
  base::ManualClock clock;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::vector<std::shared_ptr<RecordingHandler>> recorders;
  std::unique_ptr<ConnectorListener> listener;
};

struct OpenCase {
  std::string name;
  int failures;  // before the telemetry stream opens
  std::vector<std::string> lines;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class ListenerOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ListenerOpenTest, FailuresAreLoggedOncePerThirtySecondsWithTheHiddenCount) {
  const OpenCase& c = GetParam();
  Fixture f;
  f.connector->on_telemetry = [&](int call) -> base::Result<connectors::TelemetryStream> {
    if (call <= c.failures) return base::Fail("mapping missing");
    return std::make_shared<base::Channel<connectors::TelemetryBatch>>();
  };
  f.connector->on_session = [](int) { return ReadySessionStream(); };
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.journal->WaitForSize(2));  // the session reached A and B; the clock is ours

  // Back-off between attempts: 1, 2, 4, 8, then 10 s.
  base::Duration delay = 1s;
  for (int i = 0; i < c.failures; ++i) {
    ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
    f.clock.Advance(delay);
    delay = std::min<base::Duration>(delay * 2, 10s);
  }
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));  // the opened stream's silence timer
  f.listener.reset();
  EXPECT_EQ(f.connector->telemetry_calls, c.failures + 1);
  EXPECT_EQ(f.logs.Matching("connector telemetry"), c.lines);
  EXPECT_TRUE(f.logs.Matching("connector session").empty());
}

std::string Failed(int suppressed) {
  return fmt::format(
      "connector telemetry listen failed {} err=mapping missing suppressed_errors={}", kWhere,
      suppressed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerOpenTest,
    ::testing::Values(
        OpenCase{"OpensAtOnce", 0, {}}, OpenCase{"OneFailure", 1, {Failed(0)}},
        // Failures at 0, 1, 3, 7 and 15 s; opened at 25 s.
        OpenCase{
            "FiveFailuresThenRecovery",
            5,
            {Failed(0), "connector telemetry listen recovered source=rf2:42 suppressed_errors=4"}},
        // Failures at 0, 1, 3, 7, 15, 25 and 35 s (logged again, 30 s after the first); opened
        // at 45 s with nothing hidden since.
        OpenCase{"LoggedAgainAfterThirtySeconds", 7, {Failed(0), Failed(5)}}),
    [](const auto& p) { return p.param.name; });

TEST(ListenerTest, SilentStreamsWarnOnceAfterTenSeconds) {
  Fixture f;
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.clock.BlockUntilWaiters(2));
  f.clock.Advance(10s - 1ns);
  EXPECT_TRUE(f.logs.Matching("received yet").empty());
  f.clock.Advance(1ns);
  ASSERT_TRUE(f.logs.WaitFor("received yet", 2));
  f.clock.Advance(10s);
  f.clock.Advance(60s);
  // Records still flow afterwards, and no second warning came before them.
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(1)}));
  ASSERT_TRUE(f.connector->session().Send(base::Context::Background(), SessionOn("S")));
  ASSERT_TRUE(f.journal->WaitForSize(4));
  f.listener.reset();
  EXPECT_EQ(f.logs.Matching("no telemetry received yet"),
            std::vector<std::string>{fmt::format("no telemetry received yet {}", kWhere)});
  EXPECT_EQ(f.logs.Matching("no session received yet"),
            std::vector<std::string>{fmt::format("no session received yet {}", kWhere)});
}

TEST(ListenerTest, RecordsBeforeTenSecondsSilenceTheTimer) {
  Fixture f;
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.clock.BlockUntilWaiters(2));
  f.clock.Advance(5s);
  model::Session session = SessionOn("Club \"A\"", 2);
  session.TrackName = "Spa";
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(7), Sample(8)}));
  ASSERT_TRUE(f.connector->session().Send(base::Context::Background(), session));
  ASSERT_TRUE(f.journal->WaitForSize(6));
  f.clock.Advance(10s);
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(9)}));
  ASSERT_TRUE(f.journal->WaitForSize(8));
  f.listener.reset();
  EXPECT_TRUE(f.logs.Matching("received yet").empty());
  auto first = f.logs.Matching("received first");
  std::ranges::sort(first);  // the two streams log in either order
  EXPECT_EQ(first,
            (std::vector<std::string>{
                R"(received first session source=rf2:42 server="Club \"A\"" track="Spa" drivers=2)",
                "received first telemetry source=rf2:42 driver_id=7"}));
}

TEST(ListenerTest, AnEmptyBatchIsNoRecord) {
  Fixture f;
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.clock.BlockUntilWaiters(2));
  f.clock.Advance(5s);
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {}));
  f.clock.Advance(5s);
  ASSERT_TRUE(f.logs.WaitFor("no telemetry received yet"));
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(9), Sample(3)}));
  ASSERT_TRUE(f.journal->WaitForSize(4));
  f.listener.reset();
  EXPECT_EQ(f.logs.Matching("received first telemetry"),
            std::vector<std::string>{"received first telemetry source=rf2:42 driver_id=9"});
}

TEST(ListenerTest, EveryRecordReachesEveryHandlerInOrder) {
  Fixture f({"C"});
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(1), Sample(2)}));
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(3)}));
  ASSERT_TRUE(f.journal->WaitForSize(9));
  // Each handler takes a whole tick before the next one does; ticks keep their order.
  EXPECT_EQ(f.journal->Entries(),
            (std::vector<std::string>{"A telemetry 1", "A telemetry 2", "B telemetry 1",
                                      "B telemetry 2", "C telemetry 1", "C telemetry 2",
                                      "A telemetry 3", "B telemetry 3", "C telemetry 3"}));
}

TEST(ListenerTest, EveryHandlerSharesTheTickInsteadOfACopy) {
  Fixture f;
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(1), Sample(2)}));
  ASSERT_TRUE(f.connector->telemetry().Send(base::Context::Background(), {Sample(3)}));
  ASSERT_TRUE(f.journal->WaitForSize(6));
  const auto ticks = f.recorders[0]->Ticks();
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(f.recorders[1]->Ticks(), ticks) << "both handlers got the very same ticks";
}

TEST(ListenerTest, AHandlerFaultEndsOnlyItsStream) {
  LogWatch logs;
  base::ManualClock clock;
  auto connector = std::make_shared<FakeConnector>();
  auto journal = std::make_shared<Journal>();
  auto faulty = std::make_shared<RecordingHandler>("A", journal);
  faulty->throw_on_driver = 2;
  ConnectorListener listener(Rf2Instance(connector), {faulty}, clock);
  ASSERT_TRUE(listener.Run(base::Context::Background()));
  ASSERT_TRUE(
      connector->telemetry().Send(base::Context::Background(), {Sample(1), Sample(2), Sample(3)}));
  ASSERT_TRUE(connector->session().Send(base::Context::Background(), SessionOn("S1")));
  ASSERT_TRUE(connector->session().Send(base::Context::Background(), SessionOn("S2")));
  ASSERT_TRUE(journal->WaitForSize(3));
  listener.Close();
  auto entries = journal->Entries();
  std::erase_if(entries, [](const std::string& e) { return e.starts_with("A session"); });
  EXPECT_EQ(entries, std::vector<std::string>{"A telemetry 1"});
  EXPECT_EQ(journal->Entries().size(), 3u);
  // The two first-record lines, and the end of the telemetry stream with its reason.
  EXPECT_EQ(logs.Lines().size(), 3u);
  EXPECT_EQ(logs.Matching("telemetry handler failed " + std::string(kWhere) +
                          " err=handler fault; telemetry stream stopped")
                .size(),
            1u);
}

TEST(ListenerTest, CloseDuringBackOffEndsTheRetryAtOnce) {
  Fixture f({"C"});
  f.connector->on_telemetry = [](int) -> base::Result<connectors::TelemetryStream> {
    return base::Fail("mapping missing");
  };
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.clock.BlockUntilWaiters(2));  // the back-off and the session's silence timer
  f.listener->Close();                        // the clock never moves: only cancellation ends it
  EXPECT_EQ(f.connector->telemetry_calls, 1);
  EXPECT_TRUE(f.connector->WorkEnded());
  EXPECT_EQ(f.journal->Entries(), std::vector<std::string>{"C close"});
}

TEST(ListenerTest, CloseWithoutRunOnlyClosesClosableHandlers) {
  Fixture f({"C", "D"});
  f.listener->Close();
  EXPECT_EQ(f.journal->Entries(), (std::vector<std::string>{"C close", "D close"}));
  EXPECT_EQ(f.connector->telemetry_calls + f.connector->session_calls, 0);
  EXPECT_FALSE(f.listener->Run(base::Context::Background())) << "a closed listener stays closed";
}

TEST(ListenerTest, AClosedChannelEndsTheStreamWithoutWarning) {
  Fixture f;
  f.connector->telemetry().Close();
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  ASSERT_TRUE(f.connector->session().Send(base::Context::Background(), SessionOn("S")));
  ASSERT_TRUE(f.journal->WaitForSize(2));
  f.clock.Advance(10s);
  f.listener.reset();
  EXPECT_TRUE(f.logs.Matching("no telemetry received yet").empty());
}

TEST(ListenerTest, RunNeedsAConnectorAndRunsOnce) {
  base::ManualClock clock;
  ConnectorListener without(Rf2Instance(nullptr), {}, clock);
  EXPECT_FALSE(without.Run(base::Context::Background()));

  Fixture f;
  ASSERT_TRUE(f.listener->Run(base::Context::Background()));
  EXPECT_FALSE(f.listener->Run(base::Context::Background()));
}

}  // namespace
}  // namespace stintra::monitor
