#pragma once

// The session text iRacing publishes beside its telemetry, decoded into records. Keys match
// exactly (case-sensitive); keys not listed here are ignored; a value of the wrong kind for a
// listed key fails the whole decoding. A missing or null value leaves the field at zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stintra::connectors::iracing {

// A text whose value is the number in front of its first blank ("4.01 km" is 4.01).
struct UnitStr {
  std::string Text{};  // the scalar without surrounding white space

  // 0 when empty or when the number does not parse ("3.52km" is 0).
  double Float() const;
};

struct WeekendOptions {
  std::int32_t NumStarters = 0;
  std::string StartingGrid{};
  std::string QualifyScoring{};
  std::string CourseCautions{};
  std::int32_t StandingStart = 0;
  std::int32_t ShortParadeLap = 0;
  std::string Restarts{};
  std::string WeatherType{};
  std::string Skies{};
  std::string WindDirection{};
  UnitStr WindSpeed{};
  UnitStr WeatherTemp{};
  UnitStr RelativeHumidity{};
  UnitStr FogLevel{};
  std::string TimeOfDay{};
  std::string Date{};
  std::int32_t EarthRotationSpeedupFactor = 0;
  std::int32_t Unofficial = 0;
  std::string CommercialMode{};
  std::string NightMode{};
  std::int32_t IsFixedSetup = 0;
  std::string StrictLapsChecking{};
  std::int32_t HasOpenRegistration = 0;
  std::int32_t HardcoreLevel = 0;
  std::int32_t NumJokerLaps = 0;
  std::string IncidentLimit{};
  std::string FastRepairsLimit{};
  std::int32_t GreenWhiteCheckeredLimit = 0;
};

struct WeekendInfo {
  std::string TrackName{};
  std::int32_t TrackID = 0;
  UnitStr TrackLength{};
  UnitStr TrackLengthOfficial{};
  std::string TrackDisplayName{};
  std::string TrackDisplayShortName{};
  std::string TrackConfigName{};
  std::string TrackCity{};
  std::string TrackCountry{};
  UnitStr TrackAltitude{};
  UnitStr TrackLatitude{};
  UnitStr TrackLongitude{};
  std::int32_t TrackNumTurns = 0;
  UnitStr TrackPitSpeedLimit{};
  std::string TrackType{};
  std::string TrackDirection{};
  std::string TrackWeatherType{};
  std::string TrackSkies{};
  UnitStr TrackSurfaceTemp{};
  UnitStr TrackAirTemp{};
  UnitStr TrackAirPressure{};
  UnitStr TrackWindVel{};
  UnitStr TrackWindDir{};
  UnitStr TrackRelativeHumidity{};
  UnitStr TrackFogLevel{};
  UnitStr TrackPrecipitation{};
  std::int32_t SeriesID = 0;
  std::int32_t SeasonID = 0;
  std::int32_t SessionID = 0;
  std::int64_t SubSessionID = 0;
  std::int32_t LeagueID = 0;
  std::int32_t Official = 0;
  std::int32_t RaceWeek = 0;
  std::string EventType{};
  std::string Category{};
  std::string SimMode{};
  std::int32_t TeamRacing = 0;
  std::int32_t MinDrivers = 0;
  std::int32_t MaxDrivers = 0;
  std::int32_t NumCarClasses = 0;
  std::int32_t NumCarTypes = 0;
  std::string BuildType{};
  std::string BuildTarget{};
  std::string BuildVersion{};
  iracing::WeekendOptions WeekendOptions{};
};

struct YAMLSession {
  std::int32_t SessionNum = 0;
  std::string SessionLaps{};
  std::string SessionTime{};
  std::string SessionType{};
  std::string SessionName{};
  std::string SessionSubType{};
  std::string SessionTrackRubberState{};
  std::int32_t SessionSkipped = 0;
  std::int32_t ResultsLapsComplete = 0;
  std::int32_t ResultsOfficial = 0;
};

struct SessionInfo {
  std::vector<YAMLSession> Sessions{};
};

struct YAMLDriver {
  std::int32_t CarIdx = 0;
  std::string UserName{};
  std::string AbbrevName{};
  std::string Initials{};
  std::int64_t UserID = 0;
  std::int64_t TeamID = 0;
  std::string TeamName{};
  std::string CarNumber{};
  std::int32_t CarNumberRaw = 0;
  std::string CarPath{};
  std::int32_t CarClassID = 0;
  std::int32_t CarID = 0;
  std::int32_t CarIsPaceCar = 0;
  std::int32_t CarIsAI = 0;
  std::int32_t CarIsElectric = 0;
  std::string CarScreenName{};
  std::string CarScreenNameShort{};
  std::string CarClassShortName{};
  std::int32_t CarClassRelSpeed = 0;
  std::int32_t CarClassLicenseLevel = 0;
  double CarClassEstLapTime = 0;
  std::int32_t IRating = 0;
  std::int32_t LicLevel = 0;
  std::int32_t LicSubLevel = 0;
  std::string LicString{};
  std::int32_t IsSpectator = 0;
  std::string ClubName{};
  std::string DivisionName{};
  std::int32_t CurDriverIncidentCount = 0;
  std::int32_t TeamIncidentCount = 0;
};

struct DriverInfo {
  std::int32_t DriverCarIdx = 0;
  std::int64_t DriverUserID = 0;
  std::int32_t PaceCarIdx = 0;
  double DriverCarIdleRPM = 0;
  double DriverCarRedLine = 0;
  double DriverCarFuelMaxLtr = 0;
  double DriverCarMaxFuelPct = 0;
  double DriverCarSLFirstRPM = 0;
  double DriverCarSLShiftRPM = 0;
  double DriverCarSLLastRPM = 0;
  double DriverCarSLBlinkRPM = 0;
  double DriverCarEstLapTime = 0;
  std::string DriverSetupName{};
  std::int32_t DriverSetupPassedTech = 0;
  std::int32_t DriverIncidentCount = 0;
  std::vector<YAMLDriver> Drivers{};
};

struct YAMLSector {
  std::int32_t SectorNum = 0;
  double SectorStartPct = 0;
};

struct SplitTimeInfo {
  std::vector<YAMLSector> Sectors{};
};

struct SessionYAML {
  iracing::WeekendInfo WeekendInfo{};
  iracing::SessionInfo SessionInfo{};
  iracing::DriverInfo DriverInfo{};
  iracing::SplitTimeInfo SplitTimeInfo{};
};

// The first driver of the list in car slot `car_idx`, or null.
const YAMLDriver* FindDriver(const DriverInfo& info, std::int32_t car_idx);

// Nothing for an empty text; "iracing: parse session yaml: %w" when the text does not decode.
// A text that is not valid UTF-8 is read as Latin-1, the code page the simulator writes in.
base::Result<std::optional<SessionYAML>> ParseSessionInfo(std::string_view text);

}  // namespace stintra::connectors::iracing
