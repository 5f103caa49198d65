/*
 * Tests the session and driver conversion against hand-built model records: field-by-field copies,
 * reuse of a filled message, max-duration truncation and saturation, each meta kind, server
 * address rules, driver order at 128 drivers, repair of invalid UTF-8, status mapping,
 * out-of-range enums, non-finite values and a negative pit count. Records come from DistinctDriver
 * and SampleTime in test_records plus the local DistinctSession. RoundTrip serialises and reparses
 * wherever a case must also survive the wire, not just the in-memory message.
 */
#include "convert/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "convert/test_records.h"

namespace stintra::convert {
namespace {

using testing_records::DistinctDriver;
using testing_records::SampleTime;

// Shared by the duration and non-finite cases to feed values that a plain truncation would
// mishandle.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each field gets a value unlike the others and unlike its default, so a field copied into the
// wrong slot or dropped shows up as a mismatch.
model::Session DistinctSession() {
  model::Session s;
  s.Time = SampleTime();
  s.ServerName = "Endurance Server";
  // A specified IPv4 address, so ipString renders it instead of returning empty.
  s.ServerIP = {10, 1, 2, 3};
  s.ServerPort = 54297;
  s.NumPlayers = 24;
  s.MaxPlayers = 40;
  s.SessionTime = 1234.5;
  // The .9 fraction checks truncation rather than rounding: the expected result is 5400, not 5401.
  s.MaxSessionTime = 5400.9;
  s.Type = model::SessionType::kRace;
  s.TrackName = "Spa";
  s.TrackLayoutName = "GP";
  s.TrackNativeID = "247";
  s.MaxLaps = 30;
  s.LapDist = 7004;
  s.Raining = 0.25;
  s.AmbientTemp = 18.5;
  s.TrackTemp = 27.5;
  // Two drivers with distinct ids let the copy test check both count and order.
  s.Drivers = {DistinctDriver(1), DistinctDriver(2)};
  s.GameType = "rf2_dedicated";
  // Sim and Connector are never read by ToIngestSession, and the copy test checks neither.
  s.Sim = "rf2";
  s.Connector = "rf2";
  s.SourceID = "rf2:1234";
  return s;
}

// Serialising and parsing back fails on text that is not valid UTF-8.
template <typename M>
M RoundTrip(const M& m) {
  std::string bytes;
  // EXPECT rather than ASSERT, so a failed serialise or parse is reported and the function still
  // returns a message for the caller's checks.
  EXPECT_TRUE(m.SerializeToString(&bytes));
  M back;
  EXPECT_TRUE(back.ParseFromString(bytes));
  return back;
}

// The value-returning overload on a fully populated session, checked field by field.
TEST(ToIngestSessionTest, CopiesTheSession) {
  const ingestv1::Session m = ToIngestSession(DistinctSession());
  // These two numbers come from SampleTime through SetTimestamp.
  EXPECT_EQ(m.time().seconds(), 1'709'316'309);
  EXPECT_EQ(m.time().nanos(), 123'456'789);
  EXPECT_EQ(m.server_name(), "Endurance Server");
  EXPECT_EQ(m.server_ip(), "10.1.2.3");
  EXPECT_EQ(m.server_port(), 54297u);
  EXPECT_EQ(m.num_players(), 24);
  EXPECT_EQ(m.max_players(), 40);
  EXPECT_EQ(m.session_time(), 1234.5);
  // 5400.9 truncated to int32 gives 5400.
  EXPECT_EQ(m.max_duration_sec(), 5400);
  EXPECT_EQ(m.type(), ingestv1::SESSION_TYPE_RACE);
  EXPECT_EQ(m.track_name(), "Spa");
  EXPECT_EQ(m.track_layout_name(), "GP");
  EXPECT_EQ(m.track_native_id(), "247");
  EXPECT_EQ(m.max_laps(), 30);
  EXPECT_EQ(m.lap_dist(), 7004);
  EXPECT_EQ(m.raining(), 0.25);
  EXPECT_EQ(m.ambient_temp(), 18.5);
  EXPECT_EQ(m.track_temp(), 27.5);
  EXPECT_EQ(m.game_type(), "rf2_dedicated");
  EXPECT_EQ(m.source_id(), "rf2:1234");
  // ToIngestSession never sets session_id, so it stays at the proto default.
  EXPECT_EQ(m.session_id(), "");
  ASSERT_EQ(m.drivers_size(), 2);
  EXPECT_EQ(m.drivers(0).id(), 1);
  EXPECT_EQ(m.drivers(1).id(), 2);
  // DistinctSession sets no Meta, so none of the four sub-messages may appear.
  EXPECT_FALSE(m.has_rf2_meta() || m.has_iracing_meta() || m.has_assetto_corsa_meta() ||
               m.has_assetto_corsa_dedicated_meta());
}

// Fills a message already holding a full session with a default one; without the Clear at the
// start, the drivers and server name would linger.
TEST(ToIngestSessionTest, FillFormReplacesPreviousContent) {
  ingestv1::Session m = ToIngestSession(DistinctSession());
  model::Session empty;
  ToIngestSession(empty, &m);
  EXPECT_EQ(m.drivers_size(), 0);
  EXPECT_EQ(m.server_name(), "");
  EXPECT_EQ(m.server_ip(), "");
}

// One row per duration: the model's double and the int32 expected on the wire.
struct MaxDurationCase {
  double max_session_time;
  std::int32_t want;
};

class MaxDurationTest : public testing::TestWithParam<MaxDurationCase> {};

// Only MaxSessionTime is set, so any other field cannot affect the result.
TEST_P(MaxDurationTest, TruncatesTowardZeroAndSaturates) {
  model::Session s;
  s.MaxSessionTime = GetParam().max_session_time;
  EXPECT_EQ(ToIngestSession(s).max_duration_sec(), GetParam().want);
}

// Traced cases: 90.7 gives 90 and -90.7 gives -90 (toward zero, not floor), 0.999 gives 0, NaN
// gives 0, infinities saturate to the int32 limits, and both 1e12 and 2147483647.5 clamp to
// INT32_MAX because they exceed it.
INSTANTIATE_TEST_SUITE_P(All, MaxDurationTest,
                         testing::Values(MaxDurationCase{90.7, 90}, MaxDurationCase{-90.7, -90},
                                         MaxDurationCase{0.999, 0}, MaxDurationCase{kNaN, 0},
                                         MaxDurationCase{kInf, INT32_MAX},
                                         MaxDurationCase{-kInf, INT32_MIN},
                                         MaxDurationCase{1e12, INT32_MAX},
                                         MaxDurationCase{2147483647.5, INT32_MAX}));

// Sets each meta kind in turn on the same session and checks that exactly its sub-message appears
// with every field copied.
TEST(ToIngestSessionTest, MetaOfEachKind) {
  model::Session s;

  // Non-default values in every RF2 field, including floats such as 22.5f that are exact in binary
  // so equality checks hold.
  s.Meta = std::make_shared<model::SessionMeta>(model::RF2Meta{.GameMode = 3,
                                                               .IsMultiplayer = true,
                                                               .PlayerName = "Ann",
                                                               .SessionStarted = true,
                                                               .DMAEnabled = true,
                                                               .PluginVersion = "3.7.15.1",
                                                               .StatusMessage = "Race",
                                                               .PitSpeedLimit = 22.5f,
                                                               .StartET = 60.5f,
                                                               .Cloudiness = 0.1,
                                                               .WindMaxSpeed = 0.2,
                                                               .MinPathWetness = 0.3,
                                                               .MaxPathWetness = 0.4,
                                                               .AvgPathWetness = 0.5});
  // The other three has_ checks guard against a meta being routed to the wrong sub-message.
  ingestv1::Session m = ToIngestSession(s);
  ASSERT_TRUE(m.has_rf2_meta());
  EXPECT_FALSE(m.has_iracing_meta() || m.has_assetto_corsa_meta() ||
               m.has_assetto_corsa_dedicated_meta());
  EXPECT_EQ(m.rf2_meta().game_mode(), 3u);
  EXPECT_TRUE(m.rf2_meta().is_multiplayer());
  EXPECT_EQ(m.rf2_meta().player_name(), "Ann");
  EXPECT_TRUE(m.rf2_meta().session_started());
  EXPECT_TRUE(m.rf2_meta().dma_enabled());
  EXPECT_EQ(m.rf2_meta().plugin_version(), "3.7.15.1");
  EXPECT_EQ(m.rf2_meta().status_message(), "Race");
  EXPECT_EQ(m.rf2_meta().pit_speed_limit(), 22.5f);
  EXPECT_EQ(m.rf2_meta().start_et(), 60.5f);
  EXPECT_EQ(m.rf2_meta().cloudiness(), 0.1);
  EXPECT_EQ(m.rf2_meta().wind_max_speed(), 0.2);
  EXPECT_EQ(m.rf2_meta().min_path_wetness(), 0.3);
  EXPECT_EQ(m.rf2_meta().max_path_wetness(), 0.4);
  EXPECT_EQ(m.rf2_meta().avg_path_wetness(), 0.5);

  // Both session ids exceed the int32 range, so the expected equality needs 64-bit fields end to
  // end.
  s.Meta = std::make_shared<model::SessionMeta>(model::IRacingMeta{.SubSessionID = 70000000001,
                                                                   .SessionID = 60000000002,
                                                                   .SeriesID = 3,
                                                                   .SeasonID = 4,
                                                                   .LeagueID = 5,
                                                                   .Official = true,
                                                                   .RaceWeek = 7,
                                                                   .EventType = "Race",
                                                                   .Category = "Road",
                                                                   .BuildVersion = "2024.03.01",
                                                                   .PlayerUserName = "Bo",
                                                                   .PlayerIRating = 2500,
                                                                   .PlayerLicense = "A 4.99"});
  // Assigning a fresh result replaces the whole message, so the earlier rf2_meta cannot carry
  // over.
  m = ToIngestSession(s);
  ASSERT_TRUE(m.has_iracing_meta());
  EXPECT_FALSE(m.has_rf2_meta() || m.has_assetto_corsa_meta() ||
               m.has_assetto_corsa_dedicated_meta());
  const auto& ir = m.iracing_meta();
  EXPECT_EQ(ir.sub_session_id(), 70000000001);
  EXPECT_EQ(ir.session_id(), 60000000002);
  EXPECT_EQ(ir.series_id(), 3);
  EXPECT_EQ(ir.season_id(), 4);
  EXPECT_EQ(ir.league_id(), 5);
  EXPECT_TRUE(ir.official());
  EXPECT_EQ(ir.race_week(), 7);
  EXPECT_EQ(ir.event_type(), "Race");
  EXPECT_EQ(ir.category(), "Road");
  EXPECT_EQ(ir.build_version(), "2024.03.01");
  EXPECT_EQ(ir.player_user_name(), "Bo");
  EXPECT_EQ(ir.player_irating(), 2500);
  EXPECT_EQ(ir.player_license(), "A 4.99");

  // String-heavy meta, checking that every text field goes to its own slot.
  s.Meta = std::make_shared<model::SessionMeta>(model::ACMeta{.PlayerName = "Cy",
                                                              .PlayerSurname = "Dee",
                                                              .PlayerNick = "CD",
                                                              .CarModel = "ks_ferrari",
                                                              .CarSkin = "red",
                                                              .ACVersion = "1.16",
                                                              .SMVersion = "1.7",
                                                              .IsTimedRace = true,
                                                              .HasExtraLap = true,
                                                              .PitWindowStart = 5,
                                                              .PitWindowEnd = 9});
  m = ToIngestSession(s);
  ASSERT_TRUE(m.has_assetto_corsa_meta());
  EXPECT_FALSE(m.has_rf2_meta() || m.has_iracing_meta() || m.has_assetto_corsa_dedicated_meta());
  const auto& ac = m.assetto_corsa_meta();
  EXPECT_EQ(ac.player_name(), "Cy");
  EXPECT_EQ(ac.player_surname(), "Dee");
  EXPECT_EQ(ac.player_nick(), "CD");
  EXPECT_EQ(ac.car_model(), "ks_ferrari");
  EXPECT_EQ(ac.car_skin(), "red");
  EXPECT_EQ(ac.ac_version(), "1.16");
  EXPECT_EQ(ac.sm_version(), "1.7");
  EXPECT_TRUE(ac.is_timed_race());
  EXPECT_TRUE(ac.has_extra_lap());
  EXPECT_EQ(ac.pit_window_start(), 5);
  EXPECT_EQ(ac.pit_window_end(), 9);

  // Replaces the previous meta with the dedicated-server kind, the last of the four.
  s.Meta =
      std::make_shared<model::SessionMeta>(model::ACDedicatedMeta{.ServerName = "AC Srv",
                                                                  .ServerVersion = 4,
                                                                  .ProtocolVersion = 5,
                                                                  .TrackName = "monza",
                                                                  .TrackConfig = "gp",
                                                                  .SessionIndex = 1,
                                                                  .SessionCount = 3,
                                                                  .AmbientTemp = 21,
                                                                  .RoadTemp = 30,
                                                                  .WeatherGraphics = "3_clear"});
  m = ToIngestSession(s);
  ASSERT_TRUE(m.has_assetto_corsa_dedicated_meta());
  EXPECT_FALSE(m.has_rf2_meta() || m.has_iracing_meta() || m.has_assetto_corsa_meta());
  const auto& acd = m.assetto_corsa_dedicated_meta();
  EXPECT_EQ(acd.server_name(), "AC Srv");
  // The unsigned suffixes match unsigned proto fields; the values stay small so no sign issue
  // arises.
  EXPECT_EQ(acd.server_version(), 4u);
  EXPECT_EQ(acd.protocol_version(), 5u);
  EXPECT_EQ(acd.track_name(), "monza");
  EXPECT_EQ(acd.track_config(), "gp");
  EXPECT_EQ(acd.session_index(), 1u);
  EXPECT_EQ(acd.session_count(), 3u);
  EXPECT_EQ(acd.ambient_temp(), 21u);
  EXPECT_EQ(acd.road_temp(), 30u);
  EXPECT_EQ(acd.weather_graphics(), "3_clear");
}

TEST(ToIngestSessionTest, AddressRules) {
  model::Session s;
  EXPECT_EQ(ToIngestSession(s).server_ip(), "");
  s.ServerIP = {0, 0, 0, 0};
  EXPECT_EQ(ToIngestSession(s).server_ip(), "");
  s.ServerIP = {127, 0, 0, 1};
  EXPECT_EQ(ToIngestSession(s).server_ip(), "127.0.0.1");
}

// Ids run from 127 down to 0, the reverse of insertion order, so any sorting by id would fail the
// order check.
TEST(ToIngestSessionTest, HundredTwentyEightDriversInModelOrder) {
  model::Session s;
  for (int i = 0; i < 128; ++i)
    s.Drivers.push_back(DistinctDriver(127 - i));
  // The round trip also proves a 128-driver message serialises and parses intact.
  const ingestv1::Session m = RoundTrip(ToIngestSession(s));
  ASSERT_EQ(m.drivers_size(), 128);
  for (int i = 0; i < 128; ++i)
    EXPECT_EQ(m.drivers(i).id(), 127 - i);
}

// Each string holds a lone high byte that is not valid UTF-8; without repair, RoundTrip's
// serialise would fail on the proto string fields.
TEST(ToIngestSessionTest, InvalidUtf8IsRepairedSoTheMessageSerialises) {
  model::Session s;
  // A single byte at 0xE9 starts a multi-byte sequence with no continuation, so it is invalid
  // UTF-8 and is replaced.
  s.ServerName = "Caf\xE9 Racers";  // Latin-1 é
  s.TrackName = "N\xFCrburgring";
  s.Drivers.push_back(DistinctDriver(1));
  s.Drivers[0].Name = "J\xF6rg \xC0";
  // Covers the meta path as well as session and driver text.
  s.Meta = std::make_shared<model::SessionMeta>(model::RF2Meta{.PlayerName = "\xFF"});
  const ingestv1::Session m = RoundTrip(ToIngestSession(s));
  // Each bad byte becomes exactly one U+FFFD, and the surrounding ASCII is kept.
  EXPECT_EQ(m.server_name(), "Caf\uFFFD Racers");
  EXPECT_EQ(m.track_name(), "N\uFFFDrburgring");
  EXPECT_EQ(m.drivers(0).name(), "J\uFFFDrg \uFFFD");
  EXPECT_EQ(m.rf2_meta().player_name(), "\uFFFD");
}

// The driver from DistinctDriver(9), checked field by field against the values test_records gives
// it.
TEST(ToIngestDriverTest, CopiesTheDriver) {
  const ingestv1::Driver m = ToIngestDriver(DistinctDriver(9));
  EXPECT_EQ(m.id(), 9);
  EXPECT_EQ(m.name(), "Driver 9");
  EXPECT_EQ(m.vehicle_name(), "Porsche 963");
  EXPECT_EQ(m.vehicle_class(), "Hypercar");
  EXPECT_EQ(m.car_number(), 6u);
  EXPECT_EQ(m.total_laps(), 17);
  // Compared as a plain number, since sector travels by its numeric value.
  EXPECT_EQ(m.sector(), 2);
  // DistinctDriver's status is none of the four named ones, so it maps to STATUS_LIVE.
  EXPECT_EQ(m.status(), ingestv1::STATUS_LIVE);
  EXPECT_EQ(m.best_sector1(), 31.1);
  EXPECT_EQ(m.best_sector2(), 62.2);
  EXPECT_EQ(m.best_lap_time(), 93.3);
  EXPECT_EQ(m.last_sector1(), 31.4);
  EXPECT_EQ(m.last_sector2(), 62.5);
  EXPECT_EQ(m.last_lap_time(), 93.6);
  EXPECT_EQ(m.cur_sector1(), 31.7);
  EXPECT_EQ(m.cur_sector2(), 62.8);
  EXPECT_EQ(m.pits(), 2);
  EXPECT_TRUE(m.in_pits());
  EXPECT_EQ(m.place(), 3u);
  EXPECT_EQ(m.start_position(), 7u);
  EXPECT_EQ(m.time_behind_next(), 1.25);
  EXPECT_EQ(m.laps_behind_next(), 1);
  EXPECT_EQ(m.time_behind_leader(), 14.5);
  EXPECT_EQ(m.laps_behind_leader(), 2);
  EXPECT_EQ(m.time_lap_started(), 1500.75);
  // Only some vector components are checked; each one is distinct, so a swapped axis or vector
  // would fail.
  EXPECT_EQ(m.count_lap(), ingestv1::COUNT_LAP_AND_TIME);
  EXPECT_EQ(m.pos().x(), 10.0f);
  EXPECT_EQ(m.pos().z(), 30.0f);
  EXPECT_EQ(m.local_vel().y(), 50.0f);
  EXPECT_EQ(m.local_accel().z(), 90.0f);
}

// Model values 2 to 5 map to the named statuses; 0, 1, 6 and the out-of-range 255 all fall to
// STATUS_LIVE.
TEST(ToIngestDriverTest, StatusMapping) {
  const struct {
    int model;
    ingestv1::Status want;
  } cases[] = {
      {0, ingestv1::STATUS_LIVE}, {1, ingestv1::STATUS_LIVE},   {2, ingestv1::STATUS_FINISHED},
      {3, ingestv1::STATUS_DNF},  {4, ingestv1::STATUS_DQ},     {5, ingestv1::STATUS_DNS},
      {6, ingestv1::STATUS_LIVE}, {255, ingestv1::STATUS_LIVE},
  };
  // A fresh default driver per case, so only Status differs between runs.
  for (const auto& c : cases) {
    model::Driver d;
    d.Status = static_cast<model::Status>(c.model);
    // Streaming the model number names the failing case in the message.
    EXPECT_EQ(ToIngestDriver(d).status(), c.want) << "model status " << c.model;
  }
}

// Sector, count_lap and session type are cast without range checks, so 255 and 99 must survive
// both the conversion and a serialise and parse.
TEST(ToIngestDriverTest, EnumsTravelByNumberEvenOutOfRange) {
  const struct {
    int sector;
    int count_lap;
  } cases[] = {{0, 0}, {1, 1}, {3, 2}, {255, 255}};
  for (const auto& c : cases) {
    model::Driver d;
    d.Sector = static_cast<model::Sector>(c.sector);
    d.CountLap = static_cast<model::CountLap>(c.count_lap);
    // The round trip shows the proto enums keep unknown numbers instead of dropping them.
    const ingestv1::Driver m = RoundTrip(ToIngestDriver(d));
    EXPECT_EQ(m.sector(), c.sector);
    EXPECT_EQ(m.count_lap(), c.count_lap);
  }
  model::Session s;
  // 99 is outside the model's session types, and the wire must still read 99.
  s.Type = static_cast<model::SessionType>(99);
  EXPECT_EQ(RoundTrip(ToIngestSession(s)).type(), 99);
}

// Infinities and NaN are copied unchanged; the double fields keep them exactly, and the float
// vectors narrow them.
TEST(ToIngestDriverTest, NonFiniteValuesPassThrough) {
  model::Driver d;
  d.BestLapTime = kNaN;
  d.TimeBehindLeader = kInf;
  // 1e300 is beyond float range, so narrowing it is expected to give infinity, while 0.1 becomes
  // the nearest float.
  d.Pos = {0.1, 1e300, kNaN};
  d.LocalVel = {-kInf, -1e300, 0};
  const ingestv1::Driver m = RoundTrip(ToIngestDriver(d));
  EXPECT_TRUE(std::isnan(m.best_lap_time()));
  EXPECT_EQ(m.time_behind_leader(), kInf);
  // Compared with 0.1f, not 0.1, because the vector component is a float.
  EXPECT_EQ(m.pos().x(), 0.1f);
  EXPECT_EQ(m.pos().y(), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(m.pos().z()));
  EXPECT_EQ(m.local_vel().x(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(m.local_vel().y(), -std::numeric_limits<float>::infinity());
}

// A negative pit count must arrive as -3, keeping its sign.
TEST(ToIngestDriverTest, NegativePitsWiden) {
  model::Driver d;
  d.Pits = -3;
  EXPECT_EQ(ToIngestDriver(d).pits(), -3);
}

}  // namespace
}  // namespace stintra::convert
