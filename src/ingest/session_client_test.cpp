// Session deltas and the batches of SessionClient, without a network.

#include "ingest/session_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "ingest/session_delta.h"

namespace stintra::ingest {
namespace {

namespace ingestv1 = ::stintra::ingest::v1;
using internal::computeDriverDelta;
using internal::computeSessionDelta;
using internal::shouldForceSessionSnapshot;

model::Session Race(const std::string& name = "Server A") {
  model::Session s;
  s.ServerName = name;
  s.Type = model::SessionType::kRace;
  s.TrackName = "Spa";
  s.MaxLaps = 20;
  s.NumPlayers = 2;
  s.SessionTime = 100;
  for (int id : {1, 2}) {
    model::Driver d;
    d.ID = id;
    d.Name = "Driver " + std::to_string(id);
    d.TotalLaps = 3;
    d.Place = static_cast<std::uint8_t>(id);
    s.Drivers.push_back(d);
  }
  return s;
}

using Edit = std::function<void(model::Session&)>;

TEST(SessionDeltaTest, FieldsPassTheirTolerances) {
  const struct {
    const char* name;
    Edit edit;
    bool force;  // a snapshot is needed
    bool delta;  // a delta results (when no snapshot)
    std::function<void(const ingestv1::SessionDelta&)> check;
  } cases[] = {
      {"nothing changed", [](model::Session&) {}, false, false, nullptr},
      {"session time +0.4 s", [](model::Session& s) { s.SessionTime += 0.4; }, false, false,
       nullptr},
      {"session time +0.6 s", [](model::Session& s) { s.SessionTime += 0.6; }, false, true,
       [](const auto& d) { EXPECT_DOUBLE_EQ(d.session_time(), 100.6); }},
      {"players", [](model::Session& s) { s.NumPlayers = 3; }, false, true,
       [](const auto& d) {
         EXPECT_EQ(d.num_players(), 3);
         EXPECT_FALSE(d.has_session_time());
         EXPECT_TRUE(d.has_time());
         EXPECT_EQ(d.drivers_size(), 0);
       }},
      {"rain 0.001 is within", [](model::Session& s) { s.Raining = 0.001; }, false, false, nullptr},
      {"ambient 0.2", [](model::Session& s) { s.AmbientTemp = 0.2; }, false, true,
       [](const auto& d) { EXPECT_TRUE(d.has_ambient_temp()); }},
      {"NaN never passes a tolerance", [](model::Session& s) { s.TrackTemp = NAN; }, false, false,
       nullptr},
      {"lap limit forces a snapshot", [](model::Session& s) { s.MaxLaps = 21; }, true, false,
       nullptr},
      {"session type forces a snapshot",
       [](model::Session& s) { s.Type = model::SessionType::kPractice; }, true, false, nullptr},
      {"track forces a snapshot", [](model::Session& s) { s.TrackName = "Monza"; }, true, false,
       nullptr},
      {"best lap by exactly 0.001 is within",
       [](model::Session& s) { s.Drivers[0].BestLapTime = 0.001; }, false, false, nullptr},
      {"best lap by 0.0011", [](model::Session& s) { s.Drivers[1].BestLapTime = 0.0011; }, false,
       true,
       [](const auto& d) {
         ASSERT_EQ(d.drivers_size(), 1);
         EXPECT_EQ(d.drivers(0).id(), 2);
         EXPECT_TRUE(d.drivers(0).has_best_lap_time());
         EXPECT_FALSE(d.drivers(0).has_total_laps());
       }},
      {"start position travels as field 25",
       [](model::Session& s) { s.Drivers[0].StartPosition = 7; }, false, true,
       [](const auto& d) { EXPECT_EQ(d.drivers(0).start_position(), 7u); }},
      {"a new car gives no driver delta",
       [](model::Session& s) {
         model::Driver d;
         d.ID = 9;
         s.Drivers.push_back(d);
       },
       false, false, nullptr},
      {"a car that left gives nothing", [](model::Session& s) { s.Drivers.pop_back(); }, false,
       false, nullptr},
  };
  const ingestv1::Session prev = convert::ToIngestSession(Race());
  for (const auto& c : cases) {
    model::Session cur = Race();
    c.edit(cur);
    const ingestv1::Session msg = convert::ToIngestSession(cur);
    EXPECT_EQ(shouldForceSessionSnapshot(&prev, &msg), c.force) << c.name;
    if (c.force) continue;
    auto delta = computeSessionDelta(prev, msg);
    ASSERT_EQ(delta.has_value(), c.delta) << c.name;
    if (delta && c.check) c.check(*delta);
  }
  EXPECT_TRUE(shouldForceSessionSnapshot(nullptr, &prev));
  EXPECT_FALSE(computeDriverDelta(prev.drivers(0), prev.drivers(0)));
}

// Kinds of the updates of a batch, "S" for a snapshot and "D" for a delta, with server names.
std::vector<std::string> Kinds(const ingestv1::SessionUpdateBatch& batch) {
  std::vector<std::string> out;
  for (const auto& u : batch.updates()) {
    out.push_back((u.has_snapshot() ? "S " : u.has_delta() ? "D " : "? ") + u.server_name());
  }
  return out;
}

TEST(SessionClientTest, BatchesSnapshotsWhenTheReceiverNeedsThem) {
  SessionClient client(nullptr, "http://unused", "key");
  ingestv1::SessionUpdateBatch batch;
  model::Session a = Race("A");
  model::Session b = Race("B");

  // The first batch after a (re)connection: snapshots even for known names.
  ASSERT_TRUE(client.BuildDeltaBatch({a}, false, &batch));
  EXPECT_EQ(Kinds(batch), (std::vector<std::string>{"S A"}));

  // Unchanged: nothing to send.
  EXPECT_FALSE(client.BuildDeltaBatch({a}, false, &batch));

  // Two of one name in one flush compare in turn; a new name gets a snapshot.
  model::Session a2 = a;
  a2.NumPlayers = 5;
  model::Session a3 = a2;
  a3.NumPlayers = 6;
  ASSERT_TRUE(client.BuildDeltaBatch({a2, b, a3}, false, &batch));
  EXPECT_EQ(Kinds(batch), (std::vector<std::string>{"D A", "S B", "D A"}));
  EXPECT_EQ(batch.updates(2).delta().num_players(), 6);

  // A forced flush sends snapshots only, changed or not.
  ASSERT_TRUE(client.BuildDeltaBatch({a3, b}, true, &batch));
  EXPECT_EQ(Kinds(batch), (std::vector<std::string>{"S A", "S B"}));

  // The baseline is the last message built, sent or not: creeping values never add up.
  model::Session creep = a3;
  for (int i = 0; i < 5; ++i) {
    creep.SessionTime += 0.4;
    EXPECT_FALSE(client.BuildDeltaBatch({creep}, false, &batch)) << i;
  }
}

TEST(SessionClientTest, SendWithoutAStreamIsTheEndOfStream) {
  SessionClient client(nullptr, "http://unused", "key");
  EXPECT_TRUE(client.SendWithDelta({Race()}, false).error().Is(connect::kErrEndOfStream));
  EXPECT_TRUE(client.Send({Race()}).error().Is(connect::kErrEndOfStream));
  EXPECT_FALSE(client.DrainError());
}

}  // namespace
}  // namespace stintra::ingest
