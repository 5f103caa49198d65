#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>

#include "simfeed/ac_layout.h"
#include "simfeed/iracing_layout.h"
#include "simfeed/rf2_layout.h"

namespace stintra::simfeed {
namespace {

struct Known {
  const char* what;
  std::size_t computed;
  std::size_t published;
};

// Offsets and sizes as the simulators document them; the computed side comes from the field
// sequences and packing alone.
const Known kRf2[] = {
    {"telemetry buffer size", rf2::kTelemetry.Size(), 241680},
    {"vehicle telemetry size", rf2::kVehicleTelemetry.Size(), 1888},
    {"wheel size", rf2::kWheel.Size(), 260},
    {"telemetry NumVehicles", rf2::kTelemetry.Offset("NumVehicles"), 12},
    {"telemetry Vehicles", rf2::kTelemetry.Offset("Vehicles"), 16},
    {"vehicle LapNumber", rf2::kVehicleTelemetry.Offset("LapNumber"), 20},
    {"vehicle VehicleName", rf2::kVehicleTelemetry.Offset("VehicleName"), 32},
    {"vehicle Pos", rf2::kVehicleTelemetry.Offset("Pos"), 160},
    {"vehicle Ori", rf2::kVehicleTelemetry.Offset("Ori"), 232},
    {"vehicle LocalRot", rf2::kVehicleTelemetry.Offset("LocalRot"), 304},
    {"vehicle Gear", rf2::kVehicleTelemetry.Offset("Gear"), 352},
    {"vehicle FilteredThrottle", rf2::kVehicleTelemetry.Offset("FilteredThrottle"), 420},
    {"vehicle Fuel", rf2::kVehicleTelemetry.Offset("Fuel"), 524},
    {"vehicle Overheating", rf2::kVehicleTelemetry.Offset("Overheating"), 541},
    {"vehicle DentSeverity", rf2::kVehicleTelemetry.Offset("DentSeverity"), 544},
    {"vehicle CurrentSector", rf2::kVehicleTelemetry.Offset("CurrentSector"), 600},
    {"vehicle FuelCapacity", rf2::kVehicleTelemetry.Offset("FuelCapacity"), 608},
    {"vehicle RearTireCompoundName", rf2::kVehicleTelemetry.Offset("RearTireCompoundName"), 638},
    {"vehicle RearBrakeBias", rf2::kVehicleTelemetry.Offset("RearBrakeBias"), 664},
    {"vehicle BatteryChargeFraction", rf2::kVehicleTelemetry.Offset("BatteryChargeFraction"), 696},
    {"vehicle ElectricBoostMotorState", rf2::kVehicleTelemetry.Offset("ElectricBoostMotorState"),
     736},
    {"vehicle Wheels", rf2::kVehicleTelemetry.Offset("Wheels"), 848},
    {"wheel Temperature", rf2::kWheel.Offset("Temperature"), 128},
    {"wheel SurfaceType", rf2::kWheel.Offset("SurfaceType"), 176},
    {"wheel VerticalTireDeflection", rf2::kWheel.Offset("VerticalTireDeflection"), 180},
    {"wheel TireCarcassTemperature", rf2::kWheel.Offset("TireCarcassTemperature"), 204},
    {"scoring buffer size", rf2::kScoring.Size(), 75312},
    {"scoring info size", rf2::kScoringInfo.Size(), 548},
    {"vehicle scoring size", rf2::kVehicleScoring.Size(), 584},
    {"scoring ScoringInfo", rf2::kScoring.Offset("ScoringInfo"), 12},
    {"scoring Vehicles", rf2::kScoring.Offset("Vehicles"), 560},
    {"info NumVehicles", rf2::kScoringInfo.Offset("NumVehicles"), 104},
    {"info YellowFlagState", rf2::kScoringInfo.Offset("YellowFlagState"), 109},
    {"info PlayerName", rf2::kScoringInfo.Offset("PlayerName"), 116},
    {"info Raining", rf2::kScoringInfo.Offset("Raining"), 220},
    {"info MinPathWetness", rf2::kScoringInfo.Offset("MinPathWetness"), 268},
    {"info GameMode", rf2::kScoringInfo.Offset("GameMode"), 284},
    {"info ServerPort", rf2::kScoringInfo.Offset("ServerPort"), 286},
    {"info ServerName", rf2::kScoringInfo.Offset("ServerName"), 296},
    {"info StartET", rf2::kScoringInfo.Offset("StartET"), 328},
    {"info AvgPathWetness", rf2::kScoringInfo.Offset("AvgPathWetness"), 332},
    {"scored TotalLaps", rf2::kVehicleScoring.Offset("TotalLaps"), 100},
    {"scored FinishStatus", rf2::kVehicleScoring.Offset("FinishStatus"), 103},
    {"scored BestSector1", rf2::kVehicleScoring.Offset("BestSector1"), 128},
    {"scored NumPitstops", rf2::kVehicleScoring.Offset("NumPitstops"), 192},
    {"scored InPits", rf2::kVehicleScoring.Offset("InPits"), 198},
    {"scored VehicleClass", rf2::kVehicleScoring.Offset("VehicleClass"), 200},
    {"scored LapsBehindLeader", rf2::kVehicleScoring.Offset("LapsBehindLeader"), 252},
    {"scored Pos", rf2::kVehicleScoring.Offset("Pos"), 264},
    {"scored LocalRot", rf2::kVehicleScoring.Offset("LocalRot"), 408},
    {"scored TimeIntoLap", rf2::kVehicleScoring.Offset("TimeIntoLap"), 464},
    {"scored CountLapFlag", rf2::kVehicleScoring.Offset("CountLapFlag"), 506},
    {"extended buffer size", rf2::kExtended.Size(), 10152},
    {"extended Version", rf2::kExtended.Offset("Version"), 8},
    {"extended SessionStarted", rf2::kExtended.Offset("SessionStarted"), 8259},
    {"extended DirectMemoryAccessEnabled", rf2::kExtended.Offset("DirectMemoryAccessEnabled"),
     9440},
    {"extended StatusMessage", rf2::kExtended.Offset("StatusMessage"), 9452},
    {"extended CurrentPitSpeedLimit", rf2::kExtended.Offset("CurrentPitSpeedLimit"), 9716},
    {"weather buffer size", rf2::kWeather.Size(), 632},
    {"weather info", rf2::kWeather.Offset("WeatherInfo"), 16},
    {"weather Raining",
     rf2::kWeather.Offset("WeatherInfo") + rf2::kWeatherControl.Offset("Raining"), 24},
    {"weather Cloudiness",
     rf2::kWeather.Offset("WeatherInfo") + rf2::kWeatherControl.Offset("Cloudiness"), 96},
    {"weather WindMaxSpeed",
     rf2::kWeather.Offset("WeatherInfo") + rf2::kWeatherControl.Offset("WindMaxSpeed"), 112},
};

const Known kIRacing[] = {
    {"header size", iracing::kHeader.Size(), 112},
    {"header SessionInfoUpdate", iracing::kHeader.Offset("SessionInfoUpdate"), 12},
    {"header VarHeaderOffset", iracing::kHeader.Offset("VarHeaderOffset"), 28},
    {"header BufLen", iracing::kHeader.Offset("BufLen"), 36},
    {"header VarBuf", iracing::kHeader.Offset("VarBuf"), 48},
    {"var buf size", iracing::kVarBuf.Size(), 16},
    {"var header size", iracing::kVarHeader.Size(), 144},
    {"var header CountAsTime", iracing::kVarHeader.Offset("CountAsTime"), 12},
    {"var header Name", iracing::kVarHeader.Offset("Name"), 16},
    {"var header Desc", iracing::kVarHeader.Offset("Desc"), 48},
    {"var header Unit", iracing::kVarHeader.Offset("Unit"), 112},
};

const Known kAc[] = {
    {"physics Gear", ac::kPhysics.Offset("Gear"), 16},
    {"physics AccG", ac::kPhysics.Offset("AccG"), 44},
    {"physics WheelLoad", ac::kPhysics.Offset("WheelLoad"), 72},
    {"physics TyreCoreTemperature", ac::kPhysics.Offset("TyreCoreTemperature"), 152},
    {"physics Heading", ac::kPhysics.Offset("Heading"), 208},
    {"physics PitLimiterOn", ac::kPhysics.Offset("PitLimiterOn"), 248},
    {"physics AirTemp", ac::kPhysics.Offset("AirTemp"), 288},
    {"physics LocalAngularVel", ac::kPhysics.Offset("LocalAngularVel"), 296},
    {"physics BrakeTemp", ac::kPhysics.Offset("BrakeTemp"), 348},
    {"physics TyreTempO", ac::kPhysics.Offset("TyreTempO"), 400},
    {"physics BrakeBias", ac::kPhysics.Offset("BrakeBias"), 564},
    {"physics LocalVelocity", ac::kPhysics.Offset("LocalVelocity"), 568},
    {"physics size", ac::kPhysics.Size(), 580},
    {"graphics CompletedLaps", ac::kGraphics.Offset("CompletedLaps"), 132},
    {"graphics SessionTimeLeft", ac::kGraphics.Offset("SessionTimeLeft"), 152},
    {"graphics NumberOfLaps", ac::kGraphics.Offset("NumberOfLaps"), 172},
    {"graphics TyreCompound", ac::kGraphics.Offset("TyreCompound"), 176},
    {"graphics CarCoordinates", ac::kGraphics.Offset("CarCoordinates"), 252},
    {"graphics IsInPitLane", ac::kGraphics.Offset("IsInPitLane"), 276},
    {"static ACVersion", ac::kStatic.Offset("ACVersion"), 30},
    {"static CarModel", ac::kStatic.Offset("CarModel"), 68},
    {"static Track", ac::kStatic.Offset("Track"), 134},
    {"static PlayerName", ac::kStatic.Offset("PlayerName"), 200},
    {"static PlayerNick", ac::kStatic.Offset("PlayerNick"), 332},
    {"static MaxRpm", ac::kStatic.Offset("MaxRpm"), 412},
    {"static MaxFuel", ac::kStatic.Offset("MaxFuel"), 416},
    {"static TrackSPlineLength", ac::kStatic.Offset("TrackSPlineLength"), 520},
    {"static TrackConfiguration", ac::kStatic.Offset("TrackConfiguration"), 524},
    {"static IsTimedRace", ac::kStatic.Offset("IsTimedRace"), 560},
    {"static HasExtraLap", ac::kStatic.Offset("HasExtraLap"), 564},
    {"static CarSkin", ac::kStatic.Offset("CarSkin"), 568},
    {"static PitWindowStart", ac::kStatic.Offset("PitWindowStart"), 640},
    {"static PitWindowEnd", ac::kStatic.Offset("PitWindowEnd"), 644},
    {"static size", ac::kStatic.Size(), 648},
};

class LayoutTest : public ::testing::TestWithParam<Known> {};

TEST_P(LayoutTest, MatchesPublishedTable) {
  EXPECT_EQ(GetParam().computed, GetParam().published) << GetParam().what;
}

std::string CaseName(const ::testing::TestParamInfo<Known>& info) {
  std::string name;
  for (const char* c = info.param.what; *c != '\0'; ++c) {
    name += std::isalnum(*c) ? *c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(RF2, LayoutTest, ::testing::ValuesIn(kRf2), CaseName);
INSTANTIATE_TEST_SUITE_P(IRacing, LayoutTest, ::testing::ValuesIn(kIRacing), CaseName);
INSTANTIATE_TEST_SUITE_P(AC, LayoutTest, ::testing::ValuesIn(kAc), CaseName);

TEST(LayoutPackingTest, FieldsAlignToTheSmallerOfTheirAlignmentAndThePack) {
  constexpr auto packed4 = MakeLayout(4, U8("a"), F64("b"), U16("c"));
  constexpr auto packed8 = MakeLayout(8, U8("a"), F64("b"), U16("c"));
  EXPECT_EQ(packed4.Offset("b"), 4U);
  EXPECT_EQ(packed4.Size(), 16U);
  EXPECT_EQ(packed8.Offset("b"), 8U);
  EXPECT_EQ(packed8.Size(), 24U);
}

}  // namespace
}  // namespace stintra::simfeed
