#pragma once

// The Assetto Corsa dedicated server's UDP plug-in protocol, from the server's side: the
// datagrams it sends and the requests it accepts. Little-endian throughout; a wide string is a
// u8 count of 4-byte units (UTF-32), a narrow string a u8 count of bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace stintra::simfeed::acsp {

enum MessageId : std::uint8_t {
  kNewSession = 50,
  kNewConnection = 51,
  kConnectionClosed = 52,
  kCarUpdate = 53,
  kCarInfo = 54,
  kEndSession = 55,
  kVersion = 56,
  kChat = 57,
  kClientLoaded = 58,
  kSessionInfo = 59,
  kError = 60,
  kLapCompleted = 73,
  kClientEvent = 130,
  kRealtimePosInterval = 200,
  kGetCarInfo = 201,
  kSendChat = 202,
  kBroadcastChat = 203,
  kGetSessionInfo = 204,
  kSetSessionInfo = 205,
  kKickUser = 206,
  kNextSession = 207,
  kRestartSession = 208,
  kAdminCommand = 209,
};

enum ClientEventType : std::uint8_t { kCollisionWithCar = 10, kCollisionWithEnv = 11 };

struct SessionInfo {
  std::uint8_t protocol_version = 4;
  std::uint8_t session_index = 0;
  std::uint8_t current_session_index = 0;
  std::uint8_t session_count = 1;
  std::string server_name;  // wide
  std::string track;
  std::string track_config;
  std::string name;
  std::uint8_t type = 3;  // 1 practice, 2 qualifying, 3 race
  std::uint16_t duration_minutes = 0;
  std::uint16_t laps = 0;
  std::uint16_t wait_time_s = 0;
  std::uint8_t ambient_temp = 0;
  std::uint8_t road_temp = 0;
  std::string weather_graphics;
  std::int32_t elapsed_ms = 0;  // negative while the start is awaited
};

struct Connection {
  std::string driver_name;  // wide
  std::string driver_guid;  // wide
  std::uint8_t car_id = 0;
  std::string car_model;
  std::string car_skin;
};

struct CarUpdate {
  std::uint8_t car_id = 0;
  std::array<float, 3> pos{};
  std::array<float, 3> velocity{};
  std::uint8_t gear = 0;  // 0 reverse, 1 neutral, 2 first
  std::uint16_t engine_rpm = 0;
  float normalized_spline_pos = 0;
};

struct CarInfo {
  std::uint8_t car_id = 0;
  bool connected = false;
  std::string car_model;  // all wide
  std::string car_skin;
  std::string driver_name;
  std::string driver_team;
  std::string driver_guid;
};

struct LeaderboardEntry {
  std::uint8_t car_id = 0;
  std::uint32_t best_lap_ms = 0;
  std::uint16_t total_laps = 0;
  bool finished = false;
};

struct LapCompleted {
  std::uint8_t car_id = 0;
  std::uint32_t lap_time_ms = 0;
  std::uint8_t cuts = 0;
  std::vector<LeaderboardEntry> leaderboard;
  float grip_level = 1;
};

struct ClientEvent {
  ClientEventType type = kCollisionWithEnv;
  std::uint8_t car_id = 0;
  std::uint8_t other_car_id = 0;  // sent only for a collision with a car
  float impact_speed = 0;
  std::array<float, 3> world_pos{};
  std::array<float, 3> rel_pos{};
};

using Bytes = std::vector<std::uint8_t>;

// `id` is kNewSession or kSessionInfo: the two share their body.
Bytes EncodeSession(MessageId id, const SessionInfo& s);
// kNewConnection, or kConnectionClosed when `closed`.
Bytes EncodeConnection(bool closed, const Connection& c);
Bytes EncodeCarUpdate(const CarUpdate& u);
Bytes EncodeCarInfo(const CarInfo& c);
Bytes EncodeEndSession(std::string_view report_file);
Bytes EncodeVersion(std::uint8_t protocol_version);
Bytes EncodeChat(std::uint8_t car_id, std::string_view message);
Bytes EncodeClientLoaded(std::uint8_t car_id);
Bytes EncodeError(std::string_view message);
Bytes EncodeLapCompleted(const LapCompleted& l);
Bytes EncodeClientEvent(const ClientEvent& e);

struct RealtimeIntervalRequest {
  std::uint16_t interval_ms = 0;
};
struct CarInfoRequest {
  std::uint8_t car_id = 0;
};
struct SessionInfoRequest {
  std::int16_t session_index = -1;  // -1 the current session
};
// A request the server accepts but this emulator does not act on (chat, kick, admin, ...).
struct IgnoredRequest {
  std::uint8_t id = 0;
};
using Request =
    std::variant<RealtimeIntervalRequest, CarInfoRequest, SessionInfoRequest, IgnoredRequest>;

base::Result<Request> DecodeRequest(std::span<const std::uint8_t> datagram);

}  // namespace stintra::simfeed::acsp
