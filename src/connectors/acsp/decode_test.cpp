/*
 * Tests the decoder against datagrams from the simulated server's encoder and against hand-built
 * bytes. Most tests encode a record, decode it through DecodeAs and compare its fields. Wide and
 * Concat build raw wide-string bodies, including unit sequences such as lone surrogates and
 * out-of-range units. Truncation is tested by decoding every proper prefix of each full datagram,
 * and unknown ids by bytes the switch does not list. The request test checks each builder's bytes
 * and how the server-side decoder reads one back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "connectors/acsp/messages.h"
#include "simfeed/acsp_wire.h"

namespace stintra::connectors::acsp {
namespace {

using namespace std::chrono_literals;
namespace wire = simfeed::acsp;
using Bytes = std::vector<std::uint8_t>;

void PutU32(Bytes& b, std::uint32_t v) {
  // Low byte first, so 0x0001F3C1 is pushed as 0xC1, 0xF3, 0x01, 0x00.
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A wide string of the given 4-byte units.
Bytes Wide(std::initializer_list<std::uint32_t> units) {
  // The leading byte is the unit count, narrowed to one byte as the wire's count field is.
  Bytes b{static_cast<std::uint8_t>(units.size())};
  for (std::uint32_t u : units)
    PutU32(b, u);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename T>
T DecodeAs(const Bytes& datagram) {
  auto m = Decode(datagram);
  EXPECT_TRUE(m) << m.error().Message();
  // When decoding failed, 99 is streamed, which is no variant index. A default T is returned so
  // that the caller's checks fail on values instead of std::get throwing.
  EXPECT_TRUE(m && std::holds_alternative<T>(*m)) << (m ? m->index() : 99);
  return m && std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
}

// Shared by both session ids. The server name mixes a two-byte and a four-byte UTF-8 character to
// exercise wide decoding, and the negative elapsed time checks the signed field.
const wire::SessionInfo kSession{.protocol_version = 4,
                                 .session_index = 1,
                                 .current_session_index = 2,
                                 .session_count = 3,
                                 .server_name = "Club R\u00e4ce \U0001F3C1",
                                 .track = "ks_nordschleife",
                                 .track_config = "endurance",
                                 .name = "Race",
                                 .type = 3,
                                 .duration_minutes = 45,
                                 .laps = 12,
                                 .wait_time_s = 90,
                                 .ambient_temp = 21,
                                 .road_temp = 30,
                                 .weather_graphics = "3_clear",
                                 .elapsed_ms = -15000};

TEST(DecodeTest, SessionDatagramsOfBothKinds) {
  const NewSession s = DecodeAs<NewSession>(wire::EncodeSession(wire::kNewSession, kSession));
  EXPECT_EQ(s.ProtocolVersion, 4);
  EXPECT_EQ(s.SessionIndex, 1);
  EXPECT_EQ(s.CurrentSessionIndex, 2);
  EXPECT_EQ(s.SessionCount, 3);
  EXPECT_EQ(s.ServerName, "Club R\u00e4ce \U0001F3C1");
  EXPECT_EQ(s.Track, "ks_nordschleife");
  EXPECT_EQ(s.TrackConfig, "endurance");
  EXPECT_EQ(s.Name, "Race");
  EXPECT_EQ(s.SessionType, 3);
  EXPECT_EQ(s.DurationMinutes, 45);
  EXPECT_EQ(s.Laps, 12);
  EXPECT_EQ(s.WaitTimeSeconds, 90);
  EXPECT_EQ(s.AmbientTemp, 21);
  EXPECT_EQ(s.RoadTemp, 30);
  EXPECT_EQ(s.WeatherGraphics, "3_clear");
  EXPECT_EQ(s.ElapsedMS, -15000);
  // Id 59 gives the same body wrapped in SessionInfo rather than a NewSession.
  const SessionInfo info = DecodeAs<SessionInfo>(wire::EncodeSession(wire::kSessionInfo, kSession));
  EXPECT_EQ(info.Session.Track, "ks_nordschleife");
  EXPECT_EQ(info.Session.ElapsedMS, -15000);
}

TEST(DecodeTest, CarDatagrams) {
  const ConnectionEvent open = DecodeAs<ConnectionEvent>(
      wire::EncodeConnection(false, {"Zo\u00eb Abbott", "76561198000000001", 7, "ks_mx5", "red"}));
  EXPECT_EQ(open.DriverName, "Zo\u00eb Abbott");
  EXPECT_EQ(open.DriverGUID, "76561198000000001");
  EXPECT_EQ(open.CarID, 7);
  EXPECT_EQ(open.CarModel, "ks_mx5");
  EXPECT_EQ(open.CarSkin, "red");
  EXPECT_FALSE(open.Closed);
  // Only the id differs between an open and a close, so these names need no checking here.
  EXPECT_TRUE(
      DecodeAs<ConnectionEvent>(wire::EncodeConnection(true, {"a", "b", 7, "c", "d"})).Closed);

  const Bytes update_bytes = wire::EncodeCarUpdate({.car_id = 9,
                                                    .pos = {1.5F, -2, 3},
                                                    .velocity = {4, 5, -6.25F},
                                                    .gear = 3,
                                                    .engine_rpm = 7123,
                                                    .normalized_spline_pos = 0.75F});
  // Id 1 + car 1 + six floats 24 + gear 1 + rpm 2 + spline 4 = 33.
  EXPECT_EQ(update_bytes.size(), 33U);  // 32 after the id
  const CarUpdate u = DecodeAs<CarUpdate>(update_bytes);
  EXPECT_EQ(u.CarID, 9);
  EXPECT_EQ(u.PosX, 1.5F);
  EXPECT_EQ(u.PosY, -2);
  EXPECT_EQ(u.PosZ, 3);
  EXPECT_EQ(u.VelX, 4);
  EXPECT_EQ(u.VelZ, -6.25F);
  EXPECT_EQ(u.Gear, 3);
  EXPECT_EQ(u.EngineRPM, 7123);
  EXPECT_EQ(u.NormalizedSplinePos, 0.75F);

  const CarInfo c = DecodeAs<CarInfo>(
      wire::EncodeCarInfo({5, true, "ks_mx5", "red", "Ann", "Team A", "7656119"}));
  EXPECT_EQ(c.CarID, 5);
  EXPECT_TRUE(c.IsConnected);
  EXPECT_EQ(c.CarModel, "ks_mx5");
  EXPECT_EQ(c.CarSkin, "red");
  EXPECT_EQ(c.DriverName, "Ann");
  EXPECT_EQ(c.DriverTeam, "Team A");
  EXPECT_EQ(c.DriverGUID, "7656119");
  EXPECT_EQ(DecodeAs<EndSession>(wire::EncodeEndSession("results/r.json")).ReportFile,
            "results/r.json");
}

TEST(DecodeTest, LapCompletedWithItsLeaderboard) {
  wire::LapCompleted lap;
  lap.car_id = 2;
  lap.lap_time_ms = 91234;
  lap.cuts = 1;
  lap.grip_level = 0.97F;
  lap.leaderboard = {{2, 91234, 5, false}, {0, 999999999, 4, true}};
  const LapCompleted l = DecodeAs<LapCompleted>(wire::EncodeLapCompleted(lap));
  EXPECT_EQ(l.CarID, 2);
  EXPECT_EQ(l.LaptimeMS, 91234U);
  EXPECT_EQ(l.Cuts, 1);
  ASSERT_EQ(l.Leaderboard.size(), 2U);
  EXPECT_EQ(l.Leaderboard[0].BestLapMS, 91234U);
  EXPECT_EQ(l.Leaderboard[0].TotalLaps, 5);
  EXPECT_FALSE(l.Leaderboard[0].HasFinished);
  EXPECT_EQ(l.Leaderboard[1].CarID, 0);
  EXPECT_TRUE(l.Leaderboard[1].HasFinished);
  EXPECT_EQ(l.GripLevel, 0.97F);
  // No entries: the grip level follows the count directly.
  lap.leaderboard.clear();
  lap.grip_level = 0.5F;
  const LapCompleted empty = DecodeAs<LapCompleted>(wire::EncodeLapCompleted(lap));
  EXPECT_TRUE(empty.Leaderboard.empty());
  EXPECT_EQ(empty.GripLevel, 0.5F);
}

TEST(DecodeTest, TheServersOtherDatagramsAreNotErrors) {
  EXPECT_EQ(DecodeAs<Version>(wire::EncodeVersion(4)).ProtocolVersion, 4);
  const Chat chat = DecodeAs<Chat>(wire::EncodeChat(3, "gg"));
  EXPECT_EQ(chat.CarID, 3);
  EXPECT_EQ(chat.Message, "gg");
  EXPECT_EQ(DecodeAs<ClientLoaded>(wire::EncodeClientLoaded(6)).CarID, 6);
  EXPECT_EQ(DecodeAs<ServerError>(wire::EncodeError("bad")).Message, "bad");
  // An environment collision has no other-car byte, so a correct RelPos[2] shows the later fields
  // were not shifted by one.
  const ClientEvent env = DecodeAs<ClientEvent>(wire::EncodeClientEvent(
      {.type = wire::kCollisionWithEnv, .car_id = 4, .impact_speed = 12.5F, .rel_pos = {0, 0, 1}}));
  EXPECT_EQ(env.CarID, 4);
  EXPECT_EQ(env.ImpactSpeed, 12.5F);
  EXPECT_EQ(env.RelPos[2], 1);
  // A car collision adds the other-car byte before the impact speed.
  const ClientEvent car = DecodeAs<ClientEvent>(wire::EncodeClientEvent(
      {.type = wire::kCollisionWithCar, .car_id = 4, .other_car_id = 8, .impact_speed = 3}));
  EXPECT_EQ(car.OtherCarID, 8);
  EXPECT_EQ(car.ImpactSpeed, 3);
}

TEST(DecodeTest, WideStringsAreUtf32) {
  struct Case {
    std::initializer_list<std::uint32_t> units;
    const char* want;
  };
  // Each case becomes the report file of an id-55 datagram. For the unpaired high surrogate,
  // 0xD83C is followed by 0x41, which is no low surrogate, so U+FFFD is emitted and 0x41 is
  // decoded on the next pass.
  const Case cases[] = {
      {{0x41, 0x42, 0x43}, "ABC"},
      {{0x41, 0x0001F3C1}, "A\U0001F3C1"},  // beyond U+FFFF: the code point itself
      {{0x41, 0x01000042, 0x43}, "ABC"},    // no code point: its low 16 bits
      {{}, ""},
      {{0xD83C, 0xDFC1}, "\U0001F3C1"},  // a surrogate pair
      {{0xD83C, 0x41},
       "\uFFFD"
       "A"},                 // unpaired high surrogate
      {{0xDFC1}, "\uFFFD"},  // lone low surrogate
      {{0xE9, 0x20AC}, "\u00e9\u20ac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAs<EndSession>(Concat({{55}, Wide(c.units)})).ReportFile, c.want);
  }
}

TEST(DecodeTest, EveryShortenedDatagramIsTruncated) {
  // Each datagram, including the hand-built one at the end, must use all of its bytes, so that
  // cutting any trailing byte leaves some field unread.
  const Bytes datagrams[] = {
      wire::EncodeSession(wire::kNewSession, kSession),
      wire::EncodeSession(wire::kSessionInfo, kSession),
      wire::EncodeConnection(true, {"a", "b", 1, "c", "d"}),
      wire::EncodeCarUpdate({}),
      wire::EncodeCarInfo({1, true, "a", "b", "c", "d", "e"}),
      wire::EncodeEndSession("r"),
      wire::EncodeLapCompleted({.leaderboard = {{1, 2, 3, true}}}),
      wire::EncodeVersion(4),
      wire::EncodeChat(1, "x"),
      wire::EncodeClientLoaded(1),
      wire::EncodeError("e"),
      wire::EncodeClientEvent({.type = wire::kCollisionWithCar}),
      Concat({{55}, Wide({0x41, 0x42})}),
  };
  for (const Bytes& full : datagrams) {
    SCOPED_TRACE(static_cast<int>(full[0]));
    // n = 0 is the empty span, which fails before the id is read; n = 1 holds only the id.
    for (std::size_t n = 0; n < full.size(); ++n) {
      const auto m = Decode(std::span(full.data(), n));
      ASSERT_FALSE(m) << n;
      EXPECT_TRUE(m.error().Is(kErrTruncated));
      EXPECT_EQ(m.error().Message(), "acsp: truncated packet");
    }
    Bytes longer = full;
    longer.push_back(0xEE);  // bytes after the last field are ignored
    // Decode never checks that the reader reached the end, so an extra byte still decodes.
    EXPECT_TRUE(Decode(longer));
  }
}

TEST(DecodeTest, UnknownIds) {
  // Ids next to known ones, the request ids 200 and 204 that go to the server rather than from it,
  // and both ends of the byte range.
  for (std::uint8_t id : {0, 49, 61, 72, 74, 129, 131, 200, 204, 255}) {
    const auto m = Decode(Bytes{id, 1, 2, 3});
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(kErrUnknownMessage));
    EXPECT_EQ(m.error().Message(), fmt::format("acsp: unknown message id {}", id));
  }
}

TEST(RequestTest, Encodings) {
  using Three = std::array<std::uint8_t, 3>;
  // The default index -1 is written as 0xFFFF, low byte first.
  EXPECT_EQ(SessionInfoRequest(), (Three{204, 0xFF, 0xFF}));
  EXPECT_EQ(SessionInfoRequest(2), (Three{204, 2, 0}));
  EXPECT_EQ(CarInfoRequest(7), (std::array<std::uint8_t, 2>{201, 7}));
  struct Case {
    base::Duration interval;
    Three want;
  };
  for (const Case& c :
       {Case{100ms, {200, 100, 0}}, Case{0ms, {200, 1, 0}}, Case{500us, {200, 1, 0}},
        Case{70s, {200, 255, 255}}, Case{-5s, {200, 1, 0}}, Case{1000ms, {200, 0xE8, 0x03}}}) {
    EXPECT_EQ(RealtimeIntervalRequest(c.interval), c.want);
  }
  // What the server side makes of them.
  const auto session = wire::DecodeRequest(SessionInfoRequest());
  ASSERT_TRUE(session);
  // The two 0xFF bytes read back as the signed index -1.
  EXPECT_EQ(std::get<wire::SessionInfoRequest>(*session).session_index, -1);
}

}  // namespace
}  // namespace stintra::connectors::acsp
