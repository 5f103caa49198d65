#pragma once

// Assetto Corsa's three shared-memory pages and their decoders. The pages are laid out with
// every member at its natural position (4-byte packing); only the members something reads are
// decoded. Texts are UTF-16 in the page and UTF-8 here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace stintra::connectors::ac {

// Bytes decoded from the start of each page.
inline constexpr std::size_t kPhysicsSize = 580;
inline constexpr std::size_t kGraphicsSize = 288;
inline constexpr std::size_t kStaticSize = 648;

inline constexpr std::int32_t kStatusLive = 2;

// A page shorter than the record it is decoded as.
inline constexpr base::ErrorKind kErrShortInput{"short input"};

using Wheels = std::array<float, 4>;  // front left, front right, rear left, rear right

struct ACPhysics {
  float Gas = 0;
  float Brake = 0;
  float Fuel = 0;
  std::int32_t Gear = 0;  // 0 reverse, 1 neutral, 2 first, ...
  std::int32_t RPMs = 0;
  float SteerAngle = 0;
  std::array<float, 3> AccG{};
  Wheels WheelLoad{};
  Wheels WheelsPressure{};
  Wheels WheelAngularSpeed{};
  Wheels TyreWear{};  // percent of the tread left: 100 for a new tyre
  Wheels TyreCoreTemperature{};
  Wheels CamberRAD{};
  Wheels SuspensionTravel{};
  float Heading = 0;
  float Pitch = 0;
  float Roll = 0;
  std::int32_t PitLimiterOn = 0;
  float KersCharge = 0;
  float TurboBoost = 0;
  float AirTemp = 0;
  float RoadTemp = 0;
  std::array<float, 3> LocalAngularVel{};
  Wheels BrakeTemp{};
  float Clutch = 0;
  Wheels TyreTempI{};
  Wheels TyreTempO{};
  float BrakeBias = 0;  // front share of the brake force
  std::array<float, 3> LocalVelocity{};
};

struct ACGraphics {
  std::int32_t Status = 0;   // 2 live
  std::int32_t Session = 0;  // 1 qualifying, 2 race
  std::int32_t CompletedLaps = 0;
  std::int32_t Position = 0;
  std::int32_t ICurrentTime = 0;  // milliseconds
  std::int32_t ILastTime = 0;     // milliseconds
  std::int32_t IBestTime = 0;     // milliseconds
  float SessionTimeLeft = 0;      // milliseconds
  std::int32_t IsInPit = 0;
  std::int32_t CurrentSectorIndex = 0;  // 0-based
  std::int32_t NumberOfLaps = 0;
  std::array<float, 3> CarCoordinates{};
  std::int32_t IsInPitLane = 0;
};

struct ACStatic {
  std::string SMVersion;
  std::string ACVersion;
  std::string CarModel;
  std::string Track;
  std::string PlayerName;
  std::string PlayerSurname;
  std::string PlayerNick;
  std::int32_t MaxRpm = 0;
  float MaxFuel = 0;
  float TrackSplineLength = 0;
  std::string TrackConfiguration;
  std::int32_t IsTimedRace = 0;
  std::int32_t HasExtraLap = 0;
  std::string CarSkin;
  std::int32_t PitWindowStart = 0;
  std::int32_t PitWindowEnd = 0;
};

// Each decodes the first bytes of a page view into a fresh record; a shorter view is a
// short-input error. `page` may be live shared memory: every field is copied once.
base::Result<ACPhysics> ReadACPhysics(std::span<const std::byte> page);
base::Result<ACGraphics> ReadACGraphics(std::span<const std::byte> page);
base::Result<ACStatic> ReadACStatic(std::span<const std::byte> page);

// UTF-16 code units (little-endian) up to the first zero unit, or all of them, as UTF-8; an
// unpaired surrogate becomes U+FFFD.
std::string Utf16Text(std::span<const std::byte> units);

}  // namespace stintra::connectors::ac
