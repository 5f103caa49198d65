/*
 * Tests LocalLiveService by feeding its observers built sessions, telemetry samples and lap
 * frames, then checking what the getters, the event sink, the cache mirror and the registry
 * bindings return. A manual clock fixes every arrival time, and it only moves when a test advances
 * it, which is how the coalesced events get released. A recording sink collects those events. The
 * helpers below build the inputs with known numbers, so that positions, speeds, lap times and
 * sequence numbers can be checked exactly.
 */
#include "services/local_live_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "convert/live.h"
#include "services/local_cache_service.h"
#include "services/registry.h"
#include "services/test_support.h"

namespace stintra::services {
namespace {

using nlohmann::json;
using testing::RecordingSink;

// Driver n gets place n and best lap 100 + n, so driver 2's row starts at position 2 with best lap
// 102; every session is on "Spa".
model::Session Session(const std::string& server, const std::string& source,
                       std::vector<int> driverIds = {1, 2}) {
  model::Session s;
  s.ServerName = server;
  s.SourceID = source;
  s.TrackName = "Spa";
  for (int id : driverIds) {
    model::Driver d;
    d.ID = id;
    d.Name = fmt::format("Driver {}", id);
    d.Place = static_cast<std::uint8_t>(id);
    d.BestLapTime = 100 + id;
    s.Drivers.push_back(d);
  }
  return s;
}

// Position x is 10 × driver ID and the velocity (3, 0, 4) has length 5, which the position tests
// check as speed. The default time is the empty WallTime, which the service replaces with the
// arrival time.
model::Telemetry Sample(std::uint64_t driver, base::WallTime time = {}) {
  model::Telemetry t;
  t.DriverID = driver;
  t.Time = time;
  t.Position = {10.0 * static_cast<double>(driver), 1, 20};
  t.LocalVelocity = {3, 0, 4};
  t.Euler.Yaw = 0.5;
  t.LapNumber = 3;
  return t;
}

// The lap time is 90 000 ms plus the lap number, so lap 1 takes 90 001 ms and each lap of a driver
// is told apart by its time.
ingest::v1::LapFrame Lap(std::uint64_t driver, int lapNumber, bool inPits = false,
                         ingest::v1::CountLap count = ingest::v1::COUNT_LAP_AND_TIME) {
  ingest::v1::LapFrame frame;
  frame.set_driver_id(driver);
  frame.set_lap_number(lapNumber);
  frame.set_lap_time_ms(90'000 + static_cast<std::uint32_t>(lapNumber));
  frame.set_in_pits(inPits);
  frame.set_count_lap(count);
  return frame;
}

// A null history reads as an empty list, so "no laps" compares equal to {}.
std::vector<std::uint32_t> LapNumbers(const std::optional<std::vector<LocalLiveDriverLap>>& laps) {
  std::vector<std::uint32_t> out;
  for (const auto& lap : laps.value_or(std::vector<LocalLiveDriverLap>{})) {
    out.push_back(lap.lapNumber);
  }
  return out;
}

// Like LapNumbers, a null sample list yields no seqs.
std::vector<std::uint64_t> Seqs(const LocalLiveTelemetryResponse& r) {
  std::vector<std::uint64_t> out;
  for (const auto& s : r.samples.value_or(std::vector<LocalLiveTelemetrySample>{})) {
    out.push_back(s.seq);
  }
  return out;
}

// live_ is declared last, so it is built after the clock and sink it refers to and destroyed
// before them.
class LocalLiveServiceTest : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  RecordingSink sink_;
  LocalLiveService live_{sink_, clock_};
};

// Three samples arrive before any session, so they land in the source's unnamed state with seqs 1,
// 2, 3. The first session then takes them over, and the unnamed state stops answering.
TEST_F(LocalLiveServiceTest, TelemetryBeforeTheFirstSessionMovesToTheNamedState) {
  for (std::uint64_t d : {1, 2, 1}) {
    live_.ObserveTelemetry("rf2:1", Sample(d));
  }
  EXPECT_EQ(live_.GetSessions(), (json{{"sessions", json::array()}}));
  EXPECT_EQ(Seqs(live_.GetTelemetrySince("", "rf2:1", {}, 0)),
            (std::vector<std::uint64_t>{1, 2, 3}));

  // The session's own SourceID is empty, yet it is found under "Server A" alone and under ("Server
  // A", "rf2:1"), so the source passed to the observer is the one that counts.
  live_.ObserveSession("rf2:1", Session("Server A", ""));
  EXPECT_FALSE(live_.GetTelemetrySince("", "rf2:1", {}, 0).samples);
  EXPECT_EQ(Seqs(live_.GetTelemetrySince("Server A", "", {}, 0)),
            (std::vector<std::uint64_t>{1, 2, 3}));
  const auto positions = live_.GetPositions("Server A", "rf2:1");
  ASSERT_TRUE(positions.positions);
  ASSERT_EQ(positions.positions->size(), 2u);
  EXPECT_EQ(positions.trackName, "Spa");
  // Row 1 is driver 2: x = 10 × 2 = 20, and the speed is |(3, 0, 4)| = 5.
  EXPECT_FLOAT_EQ((*positions.positions)[1].x, 20);
  EXPECT_FLOAT_EQ((*positions.positions)[1].speed, 5);
  EXPECT_EQ((*positions.positions)[1].lapNumber, 3u);

  // Telemetry now follows the source's latest session.
  live_.ObserveTelemetry("rf2:1", Sample(1));
  // Asking after seq 3 returns only the new sample, seq 4.
  EXPECT_EQ(Seqs(live_.GetTelemetrySince("Server A", "rf2:1", {}, 3)),
            (std::vector<std::uint64_t>{4}));
}

// The sample seen under the old name stays with the old state; only later samples follow the route
// to the new name.
TEST_F(LocalLiveServiceTest, TelemetryFollowsAServerNameChange) {
  live_.ObserveSession("rf2:1", Session("Old name", "rf2:1"));
  live_.ObserveTelemetry("rf2:1", Sample(1));
  live_.ObserveSession("rf2:1", Session("New name", "rf2:1"));
  live_.ObserveTelemetry("rf2:1", Sample(1));
  live_.ObserveTelemetry("rf2:1", Sample(1));
  EXPECT_EQ(Seqs(live_.GetTelemetrySince("Old name", "rf2:1", {}, 0)),
            (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(Seqs(live_.GetTelemetrySince("New name", "rf2:1", {}, 0)),
            (std::vector<std::uint64_t>{2, 3}));
}

// The batch and the one-by-one observer must agree on seqs, drivers and positions for both
// sources.
TEST_F(LocalLiveServiceTest, ATickIsObservedAsItsSamplesOneByOne) {
  const auto start = clock_.Now();
  std::vector<model::Telemetry> tick{Sample(1, start), Sample(2, start), Sample(3, start),
                                     Sample(1, start + std::chrono::seconds(6))};
  // Only this sample carries its own SourceID. The rest are empty and are filed under the
  // observer's "rf2:1".
  tick[2].SourceID = "ac:2";  // a sample of another source in the middle of the tick
  RecordingSink singlesSink;
  LocalLiveService singles(singlesSink, clock_);
  for (const auto& t : tick) {
    singles.ObserveTelemetry("rf2:1", t);
  }
  live_.ObserveTelemetryBatch("rf2:1", tick);

  // Dereferences samples without a check, so both sources must have some.
  const auto samples = [](const LocalLiveService& live, const std::string& source) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;  // (seq, driver)
    const auto response = live.GetTelemetrySince("", source, {}, 0);
    for (const auto& s : *response.samples) {
      out.emplace_back(s.seq, s.driverId);
    }
    return out;
  };
  for (const char* source : {"rf2:1", "ac:2"}) {
    EXPECT_EQ(samples(live_, source), samples(singles, source)) << source;
    EXPECT_EQ(json(live_.GetPositions("", source)), json(singles.GetPositions("", source)))
        << source;
  }
  // Seq 3 went to "ac:2", which shows the counter is shared by all sources and the gap stays in
  // rf2:1's numbering.
  EXPECT_EQ(samples(live_, "rf2:1"),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 2}, {4, 1}}));
}

// Samples cycle drivers 0, 1, 2 by i % 3, so seq s belongs to driver (s − 1) % 3.
TEST_F(LocalLiveServiceTest, TheRingKeepsTheNewest5000AndCallsTake1024) {
  for (int i = 0; i < 5001; ++i) {
    live_.ObserveTelemetry("rf2:1", Sample(static_cast<std::uint64_t>(i % 3)));
  }
  const auto first = live_.GetTelemetrySince("", "rf2:1", {}, 0);
  // The 5001 pushes overwrote seq 1, so the oldest is seq 2. The 1024-sample cap makes the first
  // call end at seq 2 + 1023 = 1025, and that is also nextSeq.
  ASSERT_EQ(first.samples->size(), 1024u);
  EXPECT_EQ(first.samples->front().seq, 2u);
  EXPECT_EQ(first.nextSeq, 1025u);
  const auto last = live_.GetTelemetrySince("", "rf2:1", {}, 4990);
  // Seqs 4991 through 5001 make 11.
  EXPECT_EQ(last.samples->size(), 11u);
  EXPECT_EQ(last.nextSeq, 5001u);
  // One driver: only its samples, and nextSeq is the largest of them.
  const auto one = live_.GetTelemetrySince("", "rf2:1", {1}, 4990);
  // (s − 1) % 3 == 1 picks every third seq from 4991.
  EXPECT_EQ(Seqs(one), (std::vector<std::uint64_t>{4991, 4994, 4997, 5000}));
  // nextSeq is the largest seq returned (5000), not the counter (5001), so a filtered poll resumes
  // exactly where it stopped.
  EXPECT_EQ(one.nextSeq, 5000u);
  const auto two = live_.GetTelemetrySince("", "rf2:1", {0, 2}, 4994);
  // Drivers 0 and 2 are every seq after 4994 except driver 1's 4997 and 5000.
  EXPECT_EQ(Seqs(two), (std::vector<std::uint64_t>{4995, 4996, 4998, 4999, 5001}));
  EXPECT_EQ(two.nextSeq, 5001u);
  // A caller ahead of the counter (a restarted connector) starts again from the oldest.
  EXPECT_EQ(live_.GetTelemetrySince("", "rf2:1", {}, 9999).samples->front().seq, 2u);
}

// A lap frame overwrites the last lap, lap count and pit flag of the matching row. 99 500 ms
// becomes 99.5 seconds.
TEST_F(LocalLiveServiceTest, LapFramesPatchTheirRowOrAddOne) {
  live_.ObserveSession("rf2:1", Session("S", "rf2:1"));
  ingest::v1::LapFrame frame;
  frame.set_driver_id(2);
  frame.set_lap_number(7);
  frame.set_lap_time_ms(99500);
  frame.set_place_at_close(1);
  frame.set_in_pits(true);
  live_.ObserveLapFrame("rf2:1", &frame);
  const auto table = live_.GetTable("S", "rf2:1");
  ASSERT_TRUE(table.drivers);
  const auto& row = (*table.drivers)[1];
  EXPECT_EQ(row.driverId, 2u);
  EXPECT_DOUBLE_EQ(row.lastLap, 99.5);
  EXPECT_EQ(row.laps, 7u);
  EXPECT_TRUE(row.inPits);
  // place_at_close is 1, but the row keeps the session's place 2.
  EXPECT_DOUBLE_EQ(row.bestLap, 102);  // untouched
  EXPECT_EQ(row.position, 2u);         // untouched

  // Driver 42 is not in session S. Its frame adds no row there, and the table chosen by source
  // alone ("", "rf2:1") then has driver 42 first.
  frame.set_driver_id(42);
  live_.ObserveLapFrame("rf2:1", &frame);
  EXPECT_EQ(live_.GetTable("S", "rf2:1").drivers->size(), 2u);
  const auto unnamed = live_.GetTable("", "rf2:1");
  ASSERT_TRUE(unnamed.drivers);
  EXPECT_EQ(unnamed.drivers->front().driverId, 42u);
  // A null frame must be accepted without failing.
  live_.ObserveLapFrame("rf2:1", nullptr);
}

// Driver 2's laps mix a frame seen before the session, a frame with a closing time, a lap that
// counts but not its time, a repeat of lap 3, and a lap with zero time.
TEST_F(LocalLiveServiceTest, DriverLapsAreRecordedInOrder) {
  // A lap before the first named session is kept with the session's state.
  auto first = Lap(2, 1, /*inPits=*/true);
  first.set_sector1_ms(30'100);
  first.set_sector2_ms(61'200);
  first.set_sector3_ms(90'001);
  live_.ObserveLapFrame("rf2:1", &first);
  live_.ObserveSession("rf2:1", Session("S", "rf2:1"));
  auto closed = Lap(2, 2);
  // 1 700 000 000 s plus 250 000 000 ns gives completedAtMs 1 700 000 000 250.
  closed.mutable_closed_at()->set_seconds(1'700'000'000);
  closed.mutable_closed_at()->set_nanos(250'000'000);
  for (const auto& frame :
       {closed, Lap(2, 3, false, ingest::v1::COUNT_LAP_BUT_NOT_TIME), Lap(2, 3), Lap(1, 1)}) {
    live_.ObserveLapFrame("rf2:1", &frame);
  }
  auto noTime = Lap(2, 4);
  // A zero lap time marks lap 4 invalid as well.
  noTime.set_lap_time_ms(0);
  live_.ObserveLapFrame("rf2:1", &noTime);

  const auto laps = live_.GetDriverLaps("S", "", 2);
  ASSERT_EQ(LapNumbers(laps), (std::vector<std::uint32_t>{1, 2, 3, 4}));  // the repeat of 3 ignored
  const auto& l = *laps;
  // The lap time comes from lap_time_ms (90 000 + 1), not from the sector-3 value, even though the
  // two match here.
  EXPECT_EQ(l[0].lapTimeMs, 90'001u);
  EXPECT_EQ(l[0].sector2Ms, 61'200u);
  EXPECT_TRUE(l[0].pitIn);
  EXPECT_FALSE(l[0].pitOut);
  EXPECT_TRUE(l[1].pitOut);  // started from the pits the first lap ended in
  EXPECT_FALSE(l[1].pitIn);
  EXPECT_EQ(l[1].completedAtMs, 1'700'000'000'250);
  // Lap 1's frame carried no closed_at, so it is stamped with the clock's time when it arrived.
  EXPECT_EQ(l[0].completedAtMs, UnixMs(clock_.Now()));  // a frame without its closing time
  EXPECT_EQ((std::vector<bool>{l[0].invalid, l[1].invalid, l[2].invalid, l[3].invalid}),
            (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(LapNumbers(live_.GetDriverLaps("S", "rf2:1", 1)), (std::vector<std::uint32_t>{1}));
  // Driver 7 has no laps and another server name matches no state; both give null rather than an
  // empty list.
  EXPECT_FALSE(live_.GetDriverLaps("S", "rf2:1", 7));
  EXPECT_FALSE(live_.GetDriverLaps("other", "", 2));
}

// 130 laps with the cap at 100 keep laps 31 to 130.
TEST_F(LocalLiveServiceTest, DriverLapsKeepTheNewestHundred) {
  live_.ObserveSession("rf2:1", Session("S", "rf2:1"));
  for (int n = 1; n <= 130; ++n) {
    // Lap 30 ends in the pits.
    const auto frame = Lap(1, n, /*inPits=*/n == 30);
    live_.ObserveLapFrame("rf2:1", &frame);
  }
  const auto laps = live_.GetDriverLaps("S", "rf2:1", 1);
  ASSERT_TRUE(laps);
  ASSERT_EQ(laps->size(), LapHistory::kMaxLapsPerDriver);
  EXPECT_EQ(laps->front().lapNumber, 31u);
  EXPECT_TRUE(laps->front().pitOut);  // its pit-in lap has been dropped already
  EXPECT_EQ(laps->back().lapNumber, 130u);
}

// Each case observes laps 1–3 under a session at two laps, applies one more session update, and
// checks whether the history survived.
TEST_F(LocalLiveServiceTest, DriverLapsStartAgainWithANewSession) {
  struct Case {
    std::string name;
    std::function<void(model::Session&)> next;  // the update after laps 1-3
    std::function<void(LocalLiveService&)> after;
    std::vector<std::uint32_t> laps;
  };
  const auto lapsAt = [](int n) {
    return [n](model::Session& s) {
      for (auto& d : s.Drivers)
        d.TotalLaps = n;
    };
  };
  // Only "same session" and a driver's own count going back to 1 leave laps. The latter keeps just
  // the new lap 1. Track, type, a zero lap count and Reset each clear the history.
  const std::vector<Case> cases = {
      {"same session", lapsAt(3), nullptr, {1, 2, 3}},
      {"track change", [](model::Session& s) { s.TrackName = "Monza"; }, nullptr, {}},
      {"session type change",
       [](model::Session& s) { s.Type = model::SessionType::kRace; },
       nullptr,
       {}},
      {"lap counts back at zero", lapsAt(0), nullptr, {}},
      {"reset", lapsAt(3), [](LocalLiveService& l) { l.Reset(); }, {}},
      {"the driver's count going back",
       lapsAt(3),
       [](LocalLiveService& l) {
         const auto frame = Lap(1, 1);
         l.ObserveLapFrame("rf2:1", &frame);
       },
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh service, while the sink and clock are shared with the fixture.
    LocalLiveService live(sink_, clock_);
    auto session = Session("S", "rf2:1");
    lapsAt(2)(session);
    live.ObserveSession("rf2:1", session);
    for (int n = 1; n <= 3; ++n) {
      const auto frame = Lap(1, n);
      live.ObserveLapFrame("rf2:1", &frame);
    }
    c.next(session);
    // The reset case sends no update, so Reset leaves no state for S at all and the getter returns
    // null.
    if (c.name != "reset") live.ObserveSession("rf2:1", session);
    if (c.after) c.after(live);
    EXPECT_EQ(LapNumbers(live.GetDriverLaps("S", "rf2:1", 1)), c.laps);
  }
}

// "rf2:1" sorts before "rf2:2" in the (server, source) map, so an empty source picks rf2:1 under
// S.
TEST_F(LocalLiveServiceTest, GettersChooseTheSmallestSourceUnderAServerName) {
  live_.ObserveSession("rf2:2", Session("S", "rf2:2", {2}));
  live_.ObserveSession("rf2:1", Session("S", "rf2:1", {1}));
  live_.ObserveSession("ac:1", Session("A", "ac:1", {9}));
  EXPECT_EQ(live_.GetTable("S", "").drivers->front().driverId, 1u);
  EXPECT_EQ(live_.GetTable("S", "").sessionId,
            "local:rf2:1:S:" + live_.GetSessions()["sessions"][1]["trackKey"].get<std::string>());
  const auto sessions = live_.GetSessions()["sessions"];
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["serverName"], "A");
  EXPECT_EQ(sessions[1]["sourceId"], "rf2:1");
  EXPECT_EQ(sessions[2]["sourceId"], "rf2:2");
  // An unknown server gives null drivers and an empty session ID, not an error.
  EXPECT_FALSE(live_.GetTable("missing", "").drivers);
  EXPECT_EQ(live_.GetTable("missing", "").sessionId, "");
  EXPECT_FALSE(live_.GetPositions("missing", "x").positions);
}

// A sample with the empty time gets the arrival time from the clock.
TEST_F(LocalLiveServiceTest, ASampleWithoutTimeIsStampedOnArrival) {
  live_.ObserveTelemetry("rf2:1", Sample(1));
  const auto r = live_.GetTelemetrySince("", "rf2:1", {}, 0);
  EXPECT_EQ(r.samples->front().timeMs, UnixMs(clock_.Now()));
}

TEST_F(LocalLiveServiceTest, ResetForgetsEverythingAndRestartsTheCounter) {
  live_.ObserveSession("rf2:1", Session("S", "rf2:1"));
  live_.ObserveTelemetry("rf2:1", Sample(1));
  live_.Reset();
  EXPECT_EQ(live_.GetSessions(), (json{{"sessions", json::array()}}));
  live_.ObserveTelemetry("rf2:1", Sample(1));
  // After Reset the counter starts again, so the next sample is seq 1.
  EXPECT_EQ(Seqs(live_.GetTelemetrySince("", "rf2:1", {}, 0)), (std::vector<std::uint64_t>{1}));
  // The reset's events follow the session's within the coalescing interval.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(std::chrono::milliseconds(20));
  ASSERT_TRUE(sink_.WaitFor([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      // The reset announces the empty list as a null "sessions" payload.
      return e.name == "local-live:sessions" && e.payload == json{{"sessions", nullptr}};
    });
  }));
}

// The JSON sample must match convert::LiveTelemetry field by field, including a nested wheel value
// and the time given in milliseconds.
TEST_F(LocalLiveServiceTest, TheSampleCopiesTheTimingConversion) {
  model::Telemetry t = Sample(7, base::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  t.Throttle = 0.25;
  t.Gear = 4;
  t.FrontTireCompoundName = "Soft";
  t.LocalAcceleration = {1, 2, 3};
  t.Wheels[2].Temperature = {300, 310, 320};
  t.Wheels[2].Wear = 0.9;
  live_.ObserveTelemetry("rf2:1", t);
  json mine = live_.GetTelemetrySince("", "rf2:1", {}, 0).samples->front();
  const auto ref = convert::LiveTelemetry(t);
  EXPECT_EQ(mine["timeMs"], 1'700'000'000'123);
  EXPECT_EQ(mine["driverId"], ref.driver_id());
  EXPECT_EQ(mine["throttle"], ref.throttle());
  EXPECT_EQ(mine["gear"], ref.gear());
  EXPECT_EQ(mine["frontTireCompound"], ref.front_tire_compound());
  EXPECT_EQ(mine["localAcceleration"]["z"], ref.local_acceleration().z());
  EXPECT_EQ(mine["wheels"][2]["temperature"][1], ref.wheels(2).temperature(1));
  EXPECT_EQ(mine["wheels"][2]["wear"], ref.wheels(2).wear());
  EXPECT_EQ(mine["position"]["x"], ref.position().x());
}

TEST_F(LocalLiveServiceTest, EventsReachTheSinkCoalesced) {
  for (int i = 0; i < 100; ++i) {
    live_.ObserveTelemetry("rf2:1", Sample(1));
  }
  // The first of each passes at once; the rest wait for the interval, which has not passed.
  EXPECT_EQ(sink_.Payloads("local-live:positions").size(), 1u);
  EXPECT_EQ(sink_.Payloads("local-live:telemetry").size(), 1u);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(std::chrono::milliseconds(20));
  // The 20 ms step flushes the held latest position and telemetry event, so with the two passed at
  // once there are at least four.
  ASSERT_TRUE(sink_.WaitFor([](const auto& events) { return events.size() >= 4; }));
}

TEST_F(LocalLiveServiceTest, SnapshotsAreMirroredIntoTheCache) {
  const testing::TempFolder folder;
  LocalCacheService cache(folder.Path("cache.jsonl").string(), clock_);
  live_.SetCacheService(&cache);
  live_.ObserveSession("rf2:1", Session("S", "rf2:1"));
  const auto start = clock_.Now();
  for (int i = 0; i < 10; ++i) {  // two 5-second buckets of driver 1
    live_.ObserveTelemetry("rf2:1", Sample(1, start + std::chrono::seconds(i)));
  }
  // Waits for the writer so the reads below see the queued entries.
  live_.DrainCache();
  auto sessions = cache.GetJSON("local_simulator:liveSessions::");
  ASSERT_TRUE(sessions && sessions->hit);
  EXPECT_EQ(json::parse(sessions->payload)["sessions"][0]["serverName"], "S");
  EXPECT_EQ(sessions->origin, "local_simulator");
  // Entries expire 3 600 000 ms, one hour, after creation.
  EXPECT_EQ(sessions->expiresAtMs - sessions->createdAtMs, 3'600'000);
  auto table = cache.GetJSON("local_simulator:liveTable:rf2:1:S");
  ASSERT_TRUE(table && table->hit);
  EXPECT_TRUE(cache.GetJSON("local_simulator:livePositions:rf2:1:S")->hit);
  // Chunks are keyed by 5-second bucket: the time in ms, divided by 5000 and floored, times 5000.
  const std::int64_t firstBucket = UnixMs(start) / 5000 * 5000;
  auto chunk =
      cache.GetJSON(fmt::format("local_simulator:liveTelemetryChunk:rf2:1:S:1:{}", firstBucket));
  ASSERT_TRUE(chunk && chunk->hit);
  const json samples = json::parse(chunk->payload)["samples"];
  EXPECT_FALSE(samples.empty());
  for (const auto& s : samples) {
    EXPECT_EQ(s["timeMs"].get<std::int64_t>() / 5000 * 5000, firstBucket);
  }
  // live_ outlives this local cache, so it must let go of the pointer first.
  live_.SetCacheService(nullptr);  // before the cache goes
}

TEST_F(LocalLiveServiceTest, BoundOperationsCheckTheirArguments) {
  Registry registry;
  ASSERT_TRUE(RegisterLocalLiveService(registry, live_));
  live_.ObserveTelemetry("rf2:1", Sample(5));
  // Arguments are server name, source ID, an array of driver IDs and the seq to read after.
  auto ok = registry.Call("LocalLiveService", "GetTelemetrySince",
                          json::array({"", "rf2:1", json::array({5}), 0}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)["nextSeq"], 1);
  EXPECT_EQ((*ok)["samples"].size(), 1u);
  for (const json& args :
       {json::array({"", "rf2:1", "5", 0}), json::array({"", "rf2:1", json::array({-1}), 0}),
        json::array({"", "rf2:1", json::array(), -3}), json::array({"", 1}), json::array({""})}) {
    EXPECT_FALSE(registry.Call("LocalLiveService", "GetTelemetrySince", args)) << args;
  }
  const auto lap = Lap(5, 1);
  live_.ObserveLapFrame("rf2:1", &lap);
  auto laps = registry.Call("LocalLiveService", "GetDriverLaps", json::array({"", "rf2:1", 5}));
  ASSERT_TRUE(laps) << laps.error().Message();
  EXPECT_EQ((*laps)["laps"][0]["lapNumber"], 1);
  EXPECT_EQ((*laps)["laps"][0]["completedAtMs"], UnixMs(clock_.Now()));
  // An unknown driver answers "laps": null instead of failing.
  EXPECT_EQ(*registry.Call("LocalLiveService", "GetDriverLaps", json::array({"", "rf2:1", 6})),
            (json{{"laps", nullptr}}));
  for (const json& args : {json::array({"", "rf2:1", -1}), json::array({"", "rf2:1", "5"}),
                           json::array({"", "rf2:1"})}) {
    EXPECT_FALSE(registry.Call("LocalLiveService", "GetDriverLaps", args)) << args;
  }
  auto empty = registry.Call("LocalLiveService", "GetTable", json::array({"none", ""}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (json{{"drivers", nullptr}, {"sessionId", ""}}));
}

// Four threads each feed their own source and switch it to session S halfway through. The counter
// is shared, so seqs interleave across sources.
TEST_F(LocalLiveServiceTest, SourcesObservedAtOnceKeepTheirOwnSamples) {
  std::vector<std::thread> threads;
  for (int source = 0; source < 4; ++source) {
    threads.emplace_back([this, source] {
      const std::string id = fmt::format("rf2:{}", source);
      for (int i = 0; i < 500; ++i) {
        live_.ObserveTelemetry(id, Sample(static_cast<std::uint64_t>(i % 8)));
        if (i == 250) live_.ObserveSession(id, Session("S", id));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int source = 0; source < 4; ++source) {
    const auto r = live_.GetTelemetrySince("S", fmt::format("rf2:{}", source), {}, 0);
    ASSERT_TRUE(r.samples);
    // Each source's 500 samples, including the 251 seen before its session, are under S. They fit
    // in one call, since 500 is below the 1024 cap.
    EXPECT_EQ(r.samples->size(), 500u);
    EXPECT_TRUE(std::is_sorted(r.samples->begin(), r.samples->end(),
                               [](const auto& a, const auto& b) { return a.seq < b.seq; }));
  }
}

}  // namespace
}  // namespace stintra::services
