#pragma once

// The Assetto Corsa dedicated server's UDP plug-in protocol: the datagrams it sends, decoded
// into records, and the requests a plug-in sends back. Little-endian throughout. A wide string
// is a u8 count of 4-byte units (UTF-32); a narrow string is a u8 count of bytes, kept as they
// are.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace stintra::connectors::acsp {

inline constexpr base::ErrorKind kErrTruncated{"acsp: truncated packet"};
inline constexpr base::ErrorKind kErrUnknownMessage{"acsp: unknown message id"};

// Body of a new-session (id 50) and a session-info (id 59) datagram.
struct NewSession {
  std::uint8_t ProtocolVersion = 0;
  std::uint8_t SessionIndex = 0;
  std::uint8_t CurrentSessionIndex = 0;
  std::uint8_t SessionCount = 0;
  std::string ServerName{};  // wide
  std::string Track{};
  std::string TrackConfig{};
  std::string Name{};            // the session's name, "Race"
  std::uint8_t SessionType = 0;  // 1 practice, 2 qualifying, 3 race
  std::uint16_t DurationMinutes = 0;
  std::uint16_t Laps = 0;
  std::uint16_t WaitTimeSeconds = 0;
  std::uint8_t AmbientTemp = 0;
  std::uint8_t RoadTemp = 0;
  std::string WeatherGraphics{};
  std::int32_t ElapsedMS = 0;  // negative while the start is awaited
};

// The answer to a session-info request: the same body, told apart from a new session.
struct SessionInfo {
  NewSession Session{};
};

// New connection (id 51) or connection closed (id 52).
struct ConnectionEvent {
  std::string DriverName{};  // wide
  std::string DriverGUID{};  // wide
  std::uint8_t CarID = 0;
  std::string CarModel{};
  std::string CarSkin{};
  bool Closed = false;  // from the id
};

struct CarUpdate {
  std::uint8_t CarID = 0;
  float PosX = 0, PosY = 0, PosZ = 0;
  float VelX = 0, VelY = 0, VelZ = 0;
  std::uint8_t Gear = 0;
  std::uint16_t EngineRPM = 0;
  float NormalizedSplinePos = 0;
};

// Every string wide.
struct CarInfo {
  std::uint8_t CarID = 0;
  bool IsConnected = false;
  std::string CarModel{};
  std::string CarSkin{};
  std::string DriverName{};
  std::string DriverTeam{};
  std::string DriverGUID{};
};

struct EndSession {
  std::string ReportFile{};  // wide
};

struct LeaderboardEntry {
  std::uint8_t CarID = 0;
  std::uint32_t BestLapMS = 0;
  std::uint16_t TotalLaps = 0;
  bool HasFinished = false;
};

struct LapCompleted {
  std::uint8_t CarID = 0;
  std::uint32_t LaptimeMS = 0;
  std::uint8_t Cuts = 0;
  std::vector<LeaderboardEntry> Leaderboard{};
  float GripLevel = 0;
};

// Datagrams the connector has no use for; decoded so that they are not taken for errors.
struct Version {
  std::uint8_t ProtocolVersion = 0;
};
struct Chat {
  std::uint8_t CarID = 0;
  std::string Message{};  // wide
};
struct ClientLoaded {
  std::uint8_t CarID = 0;
};
struct ServerError {
  std::string Message{};  // wide
};
struct ClientEvent {
  static constexpr std::uint8_t kCollisionWithCar = 10;
  static constexpr std::uint8_t kCollisionWithEnvironment = 11;

  std::uint8_t Type = 0;
  std::uint8_t CarID = 0;
  std::uint8_t OtherCarID = 0;  // on the wire only for a collision with a car
  float ImpactSpeed = 0;
  std::array<float, 3> WorldPos{};
  std::array<float, 3> RelPos{};
};

using Message =
    std::variant<NewSession, SessionInfo, ConnectionEvent, CarUpdate, CarInfo, EndSession,
                 LapCompleted, Version, Chat, ClientLoaded, ServerError, ClientEvent>;

// One received datagram. Fails with "acsp: truncated packet" when a field runs past its end and
// "acsp: unknown message id %d" for an id it does not know; bytes after the last field are
// ignored.
base::Result<Message> Decode(std::span<const std::uint8_t> datagram);

// Requests to the server.
inline constexpr std::uint8_t kRealtimePosInterval = 200;
inline constexpr std::uint8_t kGetCarInfo = 201;
inline constexpr std::uint8_t kGetSessionInfo = 204;

// Session information for session `index`; -1 asks for the current session.
std::array<std::uint8_t, 3> SessionInfoRequest(std::int16_t index = -1);
// Car updates every `interval`: whole milliseconds, at least 1 and at most 65535.
std::array<std::uint8_t, 3> RealtimeIntervalRequest(base::Duration interval);
std::array<std::uint8_t, 2> CarInfoRequest(std::uint8_t car_id);

}  // namespace stintra::connectors::acsp
