#include "simfeed/acsp_wire.h"

#include <gtest/gtest.h>

#include <variant>

namespace stintra::simfeed::acsp {
namespace {

// A wide character: one little-endian 4-byte unit.
#define W(c) static_cast<std::uint8_t>(c), 0, 0, 0

SessionInfo Practice() {
  SessionInfo s;
  s.type = 1;
  return s;
}

struct WireCase {
  const char* name;
  Bytes encoded;
  Bytes expected;
};

std::vector<WireCase> Cases() {
  return {
      {"session info, elapsed negative during the wait",
       EncodeSession(kSessionInfo, {.protocol_version = 4,
                                    .session_index = 2,
                                    .current_session_index = 2,
                                    .session_count = 3,
                                    .server_name = "Srv",
                                    .track = "ks_x",
                                    .track_config = "gp",
                                    .name = "Race",
                                    .type = 3,
                                    .duration_minutes = 0,
                                    .laps = 12,
                                    .wait_time_s = 60,
                                    .ambient_temp = 22,
                                    .road_temp = 31,
                                    .weather_graphics = "3_clear",
                                    .elapsed_ms = -1500}),
       {59,  4,   2,   2,   3,   3,   W('S'), W('r'), W('v'), 4,    'k',  's',  '_', 'x', 2,
        'g', 'p', 4,   'R', 'a', 'c', 'e',    3,      0,      0,    12,   0,    60,  0,   22,
        31,  7,   '3', '_', 'c', 'l', 'e',    'a',    'r',    0x24, 0xFA, 0xFF, 0xFF}},
      {"new session shares the body",
       EncodeSession(kNewSession, Practice()),
       {50, 4, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"new connection",
       EncodeConnection(false, {"Ann", "76", 5, "gt3", "red"}),
       {51, 3, W('A'), W('n'), W('n'), 2, W('7'), W('6'), 5, 3, 'g', 't', '3', 3, 'r', 'e', 'd'}},
      {"connection closed",
       EncodeConnection(true, {"A", "", 9, "", ""}),
       {52, 1, W('A'), 0, 9, 0, 0}},
      {"car update, 32 bytes after the id",
       EncodeCarUpdate({7, {1.0F, 2.0F, -3.0F}, {0.5F, 0.0F, 0.0F}, 3, 6500, 0.25F}),
       {53,   7, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0,    0,    0x40, 0xC0, 0,    0,   0,
        0x3F, 0, 0, 0, 0,    0,    0, 0, 0, 3,    0x64, 0x19, 0,    0,    0x80, 0x3E}},
      {"car info, all wide",
       EncodeCarInfo({1, true, "m", "s", "Zo\u00eb", "", "9"}),
       {54, 1, 1, 1, W('m'), 1, W('s'), 3, W('Z'), W('o'), W(0xEB), 0, 1, W('9')}},
      {"end session", EncodeEndSession("ab"), {55, 2, W('a'), W('b')}},
      {"version", EncodeVersion(4), {56, 4}},
      {"chat", EncodeChat(3, "gg"), {57, 3, 2, W('g'), W('g')}},
      {"client loaded", EncodeClientLoaded(9), {58, 9}},
      {"error beyond the basic plane",
       EncodeError("\xF0\x9F\x98\x80"),
       {60, 1, 0x00, 0xF6, 0x01, 0x00}},
      {"lap completed with a leaderboard",
       EncodeLapCompleted({2, 91234, 1, {{2, 91234, 5, false}, {0, 999999999, 4, true}}, 1.0F}),
       {73, 2, 0x62, 0x64, 0x01, 0x00, 1,    2, 2, 0x62, 0x64, 0x01, 0x00, 5,
        0,  0, 0,    0xFF, 0xC9, 0x9A, 0x3B, 4, 0, 1,    0,    0,    0x80, 0x3F}},
      {"collision with the environment",
       EncodeClientEvent({kCollisionWithEnv, 4, 0, 10.0F, {1.0F, 2.0F, -3.0F}, {0.5F, 0, 0}}),
       {130, 11,   4,    0, 0, 0x20, 0x41, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0,
        0,   0x40, 0xC0, 0, 0, 0,    0x3F, 0, 0, 0,    0,    0, 0, 0, 0}},
      {"collision with a car names the other car",
       EncodeClientEvent({kCollisionWithCar, 4, 6, 0.0F, {}, {}}),
       {130, 10, 4, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,   0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
}

#undef W

TEST(AcspWireTest, DatagramsHaveTheServersExactBytes) {
  for (const WireCase& c : Cases()) {
    EXPECT_EQ(c.encoded, c.expected) << c.name;
  }
}

TEST(AcspWireTest, WideStringsStopAt255Units) {
  const Bytes b = EncodeError(std::string(300, 'x'));
  EXPECT_EQ(b[1], 255);
  EXPECT_EQ(b.size(), 2U + 255 * 4);
}

TEST(AcspWireTest, DecodesRequests) {
  auto interval = DecodeRequest(Bytes{200, 100, 0});
  ASSERT_TRUE(interval);
  EXPECT_EQ(std::get<RealtimeIntervalRequest>(*interval).interval_ms, 100);
  auto car = DecodeRequest(Bytes{201, 5});
  ASSERT_TRUE(car);
  EXPECT_EQ(std::get<CarInfoRequest>(*car).car_id, 5);
  auto current = DecodeRequest(Bytes{204, 0xFF, 0xFF});
  ASSERT_TRUE(current);
  EXPECT_EQ(std::get<SessionInfoRequest>(*current).session_index, -1);
  auto second = DecodeRequest(Bytes{204, 1, 0});
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<SessionInfoRequest>(*second).session_index, 1);
  auto chat = DecodeRequest(Bytes{203, 0});
  ASSERT_TRUE(chat);
  EXPECT_EQ(std::get<IgnoredRequest>(*chat).id, 203);
}

TEST(AcspWireTest, RejectsShortAndUnknownRequests) {
  const std::pair<Bytes, const char*> bad[] = {
      {{}, "acsp request: empty datagram"},     {{204, 0}, "acsp request 204: truncated"},
      {{200}, "acsp request 200: truncated"},   {{201}, "acsp request 201: truncated"},
      {{53, 1}, "acsp request: unknown id 53"},
  };
  for (const auto& [bytes, message] : bad) {
    auto r = DecodeRequest(bytes);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().Message(), message);
  }
}

}  // namespace
}  // namespace stintra::simfeed::acsp
