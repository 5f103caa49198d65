#include "connectors/rf2/buffers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

namespace stintra::connectors::rf2 {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the plug-in's buffers are little-endian");

// Every buffer starts with its two version counters.
constexpr std::size_t kVersionUpdateBegin = 0;
constexpr std::size_t kVersionUpdateEnd = 4;

// Offsets of the plug-in's rF2Telemetry (4-byte packing).
namespace tel {
constexpr std::size_t kBytesUpdatedHint = 8;
constexpr std::size_t kNumVehicles = 12;
constexpr std::size_t kVehicles = 16;
constexpr std::size_t kVehicleSize = kVehicleTelemetrySize;
}  // namespace tel

// rF2VehicleTelemetry.
namespace veh {
constexpr std::size_t kID = 0;
constexpr std::size_t kDeltaTime = 4;
constexpr std::size_t kElapsedTime = 12;
constexpr std::size_t kLapNumber = 20;
constexpr std::size_t kVehicleName = 32;
constexpr std::size_t kPos = 160;
constexpr std::size_t kLocalVel = 184;
constexpr std::size_t kLocalAccel = 208;
constexpr std::size_t kOri = 232;
constexpr std::size_t kLocalRot = 304;
constexpr std::size_t kGear = 352;
constexpr std::size_t kEngineRPM = 356;
constexpr std::size_t kEngineWaterTemp = 364;
constexpr std::size_t kEngineOilTemp = 372;
constexpr std::size_t kClutchRPM = 380;
constexpr std::size_t kUnfilteredThrottle = 388;
constexpr std::size_t kFilteredThrottle = 420;
constexpr std::size_t kFront3rdDeflection = 460;
constexpr std::size_t kRear3rdDeflection = 468;
constexpr std::size_t kFrontWingHeight = 476;
constexpr std::size_t kFrontRideHeight = 484;
constexpr std::size_t kRearRideHeight = 492;
constexpr std::size_t kDrag = 500;
constexpr std::size_t kFrontDownforce = 508;
constexpr std::size_t kRearDownforce = 516;
constexpr std::size_t kFuel = 524;
constexpr std::size_t kEngineMaxRPM = 532;
constexpr std::size_t kOverheating = 541;
constexpr std::size_t kHeadlights = 543;
constexpr std::size_t kDentSeverity = 544;
constexpr std::size_t kLastImpactET = 552;
constexpr std::size_t kLastImpactMagnitude = 560;
constexpr std::size_t kLastImpactPos = 568;
constexpr std::size_t kEngineTorque = 592;
constexpr std::size_t kCurrentSector = 600;
constexpr std::size_t kSpeedLimiter = 604;
constexpr std::size_t kMaxGears = 605;
constexpr std::size_t kFrontTireCompoundIndex = 606;
constexpr std::size_t kRearTireCompoundIndex = 607;
constexpr std::size_t kFuelCapacity = 608;
constexpr std::size_t kFrontFlapActivated = 616;
constexpr std::size_t kRearFlapActivated = 617;
constexpr std::size_t kRearFlapLegalStatus = 618;
constexpr std::size_t kFrontTireCompoundName = 620;
constexpr std::size_t kRearTireCompoundName = 638;
constexpr std::size_t kRearBrakeBias = 664;
constexpr std::size_t kTurboBoostPressure = 672;
constexpr std::size_t kBatteryChargeFraction = 696;
constexpr std::size_t kElectricBoostMotorTorque = 704;
constexpr std::size_t kElectricBoostMotorRPM = 712;
constexpr std::size_t kElectricBoostMotorTemperature = 720;
constexpr std::size_t kElectricBoostWaterTemperature = 728;
constexpr std::size_t kElectricBoostMotorState = 736;
// Le Mans Ultimate's record carries DeltaBest (f64) at 696, ahead of the battery member.
constexpr std::size_t kLMUTailShift = 8;
constexpr std::size_t kWheels = 848;
constexpr std::size_t kWheelSize = 260;
}  // namespace veh

// rF2Wheel.
namespace whl {
constexpr std::size_t kSuspensionDeflection = 0;
constexpr std::size_t kRideHeight = 8;
constexpr std::size_t kSuspForce = 16;
constexpr std::size_t kBrakeTemp = 24;
constexpr std::size_t kBrakePressure = 32;
constexpr std::size_t kRotation = 40;
constexpr std::size_t kLateralPatchVel = 48;
constexpr std::size_t kLongitudinalPatchVel = 56;
constexpr std::size_t kCamber = 80;
constexpr std::size_t kLateralForce = 88;
constexpr std::size_t kLongitudinalForce = 96;
constexpr std::size_t kTireLoad = 104;
constexpr std::size_t kGripFract = 112;
constexpr std::size_t kPressure = 120;
constexpr std::size_t kTemperature = 128;
constexpr std::size_t kWear = 152;
constexpr std::size_t kSurfaceType = 176;
constexpr std::size_t kFlat = 177;
constexpr std::size_t kDetached = 178;
constexpr std::size_t kVerticalTireDeflection = 180;
constexpr std::size_t kWheelYLocation = 188;
constexpr std::size_t kToe = 196;
constexpr std::size_t kTireCarcassTemperature = 204;
}  // namespace whl

// rF2Scoring and rF2ScoringInfo (info offsets relative to the info block).
namespace sco {
constexpr std::size_t kBytesUpdatedHint = 8;
constexpr std::size_t kInfo = 12;
constexpr std::size_t kVehicles = 560;
constexpr std::size_t kVehicleSize = kVehicleScoringSize;

constexpr std::size_t kTrackName = 0;
constexpr std::size_t kSession = 64;
constexpr std::size_t kCurrentET = 68;
constexpr std::size_t kEndET = 76;
constexpr std::size_t kMaxLaps = 84;
constexpr std::size_t kLapDist = 88;
constexpr std::size_t kNumVehicles = 104;
constexpr std::size_t kGamePhase = 108;
constexpr std::size_t kYellowFlagState = 109;
constexpr std::size_t kPlayerName = 116;
constexpr std::size_t kRaining = 220;
constexpr std::size_t kAmbientTemp = 228;
constexpr std::size_t kTrackTemp = 236;
constexpr std::size_t kMinPathWetness = 268;
constexpr std::size_t kMaxPathWetness = 276;
constexpr std::size_t kGameMode = 284;
constexpr std::size_t kServerPort = 286;
constexpr std::size_t kServerPublicIP = 288;
constexpr std::size_t kMaxPlayers = 292;
constexpr std::size_t kServerName = 296;
constexpr std::size_t kStartET = 328;
constexpr std::size_t kAvgPathWetness = 332;
}  // namespace sco

// rF2VehicleScoring.
namespace vs {
constexpr std::size_t kID = 0;
constexpr std::size_t kDriverName = 4;
constexpr std::size_t kVehicleName = 36;
constexpr std::size_t kTotalLaps = 100;
constexpr std::size_t kSector = 102;
constexpr std::size_t kFinishStatus = 103;
constexpr std::size_t kBestSector1 = 128;  // then 7 more f64 timing fields
constexpr std::size_t kNumPitstops = 192;
constexpr std::size_t kInPits = 198;
constexpr std::size_t kPlace = 199;
constexpr std::size_t kVehicleClass = 200;
constexpr std::size_t kTimeBehindNext = 232;
constexpr std::size_t kLapsBehindNext = 240;
constexpr std::size_t kTimeBehindLeader = 244;
constexpr std::size_t kLapsBehindLeader = 252;
constexpr std::size_t kLapStartET = 256;
constexpr std::size_t kPos = 264;
constexpr std::size_t kLocalVel = 288;
constexpr std::size_t kLocalAccel = 312;
constexpr std::size_t kOri = 336;
constexpr std::size_t kLocalRot = 408;
constexpr std::size_t kTimeIntoLap = 464;
constexpr std::size_t kCountLapFlag = 506;
}  // namespace vs

// rF2Extended: the 128 eight-byte vehicle entries of the session-transition capture and the
// 4-byte packing put the later members here.
namespace ext {
constexpr std::size_t kVersion = 8;
constexpr std::size_t kSessionStarted = 8259;
constexpr std::size_t kDirectMemoryAccessEnabled = 9440;
constexpr std::size_t kStatusMessage = 9452;
constexpr std::size_t kCurrentPitSpeedLimit = 9716;
}  // namespace ext

// rF2Weather.
namespace wea {
constexpr std::size_t kTrackNodeSize = 8;
constexpr std::size_t kET = 16;
constexpr std::size_t kRaining = 24;
constexpr std::size_t kCloudiness = 96;
constexpr std::size_t kAmbientTempK = 104;
constexpr std::size_t kWindMaxSpeed = 112;
}  // namespace wea

// Reads fields of one record at a base address; every read is a copy.
class Reader {
 public:
  explicit Reader(const std::byte* base) : base_(base) {}

  template <typename T>
  void operator()(std::size_t offset, T& out) const {
    std::memcpy(&out, base_ + offset, sizeof(T));
  }
  void Vec(std::size_t offset, Vec3& out) const {
    (*this)(offset, out.X);
    (*this)(offset + 8, out.Y);
    (*this)(offset + 16, out.Z);
  }
  template <typename T, std::size_t N>
  void Array(std::size_t offset, std::array<T, N>& out) const {
    std::memcpy(out.data(), base_ + offset, sizeof(T) * N);
  }
  Reader At(std::size_t offset) const { return Reader(base_ + offset); }

 private:
  const std::byte* base_;
};

base::Error ShortInput(std::string_view what, std::size_t have, std::size_t need) {
  return base::Error::Of(kErrShortInput,
                         fmt::format("{}: short input: {} of {} bytes", what, have, need));
}

// A version counter of the live buffer, read as the plug-in publishes it. Mapped views are page
// aligned, so the counters are naturally aligned there; any other view (a test's or a fuzzer's
// bytes) is read with a plain copy. atomic_ref only loads here: the const_cast writes nothing.
std::uint32_t LoadCounter(const std::byte* p, std::memory_order order) {
  if (reinterpret_cast<std::uintptr_t>(p) % std::atomic_ref<std::uint32_t>::required_alignment ==
      0) {
    auto* counter = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(p));
    return std::atomic_ref<std::uint32_t>(*counter).load(order);
  }
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads the end counter, then the begin counter, into the copy. They agree only when no write
// was under way at that moment (the begin counter is bumped first and never falls behind).
void ReadCounters(const std::byte* base, std::uint32_t& begin, std::uint32_t& end) {
  end = LoadCounter(base + kVersionUpdateEnd, std::memory_order_acquire);
  begin = LoadCounter(base + kVersionUpdateBegin, std::memory_order_acquire);
}

// After the body was copied: a write that began during the copy has bumped the begin counter.
// The fence keeps the body reads before this re-read.
bool UnchangedSince(const std::byte* base, std::uint32_t begin) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return LoadCounter(base + kVersionUpdateBegin, std::memory_order_relaxed) == begin;
}

}  // namespace

std::uint32_t LiveVersion(std::span<const std::byte> view) {
  if (view.size() < sizeof(std::uint32_t)) return 0;
  return LoadCounter(view.data() + kVersionUpdateBegin, std::memory_order_relaxed);
}

std::uint32_t LiveU32(const std::byte* p) {
  return LoadCounter(p, std::memory_order_relaxed);
}

namespace {

void DecodeWheel(Reader r, RF2Wheel& w) {
  r(whl::kSuspensionDeflection, w.SuspensionDeflection);
  r(whl::kRideHeight, w.RideHeight);
  r(whl::kSuspForce, w.SuspForce);
  r(whl::kBrakeTemp, w.BrakeTemp);
  r(whl::kBrakePressure, w.BrakePressure);
  r(whl::kRotation, w.Rotation);
  r(whl::kLateralPatchVel, w.LateralPatchVel);
  r(whl::kLongitudinalPatchVel, w.LongitudinalPatchVel);
  r(whl::kCamber, w.Camber);
  r(whl::kLateralForce, w.LateralForce);
  r(whl::kLongitudinalForce, w.LongitudinalForce);
  r(whl::kTireLoad, w.TireLoad);
  r(whl::kGripFract, w.GripFract);
  r(whl::kPressure, w.Pressure);
  r.Array(whl::kTemperature, w.Temperature);
  r(whl::kWear, w.Wear);
  r(whl::kSurfaceType, w.SurfaceType);
  r(whl::kFlat, w.Flat);
  r(whl::kDetached, w.Detached);
  r(whl::kVerticalTireDeflection, w.VerticalTireDeflection);
  r(whl::kWheelYLocation, w.WheelYLocation);
  r(whl::kToe, w.Toe);
  r(whl::kTireCarcassTemperature, w.TireCarcassTemperature);
}

void DecodeVehicleTelemetry(Reader r, RF2VehicleTelemetry& v, TelemetryTail tail) {
  r(veh::kID, v.ID);
  r(veh::kDeltaTime, v.DeltaTime);
  r(veh::kElapsedTime, v.ElapsedTime);
  r(veh::kLapNumber, v.LapNumber);
  r.Array(veh::kVehicleName, v.VehicleName);
  r.Vec(veh::kPos, v.Pos);
  r.Vec(veh::kLocalVel, v.LocalVel);
  r.Vec(veh::kLocalAccel, v.LocalAccel);
  for (std::size_t k = 0; k < 3; ++k) {
    r.Vec(veh::kOri + 24 * k, v.Ori[k]);
  }
  r.Vec(veh::kLocalRot, v.LocalRot);
  r(veh::kGear, v.Gear);
  r(veh::kEngineRPM, v.EngineRPM);
  r(veh::kEngineWaterTemp, v.EngineWaterTemp);
  r(veh::kEngineOilTemp, v.EngineOilTemp);
  r(veh::kClutchRPM, v.ClutchRPM);
  r(veh::kUnfilteredThrottle, v.UnfilteredThrottle);
  r(veh::kUnfilteredThrottle + 8, v.UnfilteredBrake);
  r(veh::kUnfilteredThrottle + 16, v.UnfilteredSteering);
  r(veh::kUnfilteredThrottle + 24, v.UnfilteredClutch);
  r(veh::kFilteredThrottle, v.FilteredThrottle);
  r(veh::kFilteredThrottle + 8, v.FilteredBrake);
  r(veh::kFilteredThrottle + 16, v.FilteredSteering);
  r(veh::kFilteredThrottle + 24, v.FilteredClutch);
  r(veh::kFront3rdDeflection, v.Front3rdDeflection);
  r(veh::kRear3rdDeflection, v.Rear3rdDeflection);
  r(veh::kFrontWingHeight, v.FrontWingHeight);
  r(veh::kFrontRideHeight, v.FrontRideHeight);
  r(veh::kRearRideHeight, v.RearRideHeight);
  r(veh::kDrag, v.Drag);
  r(veh::kFrontDownforce, v.FrontDownforce);
  r(veh::kRearDownforce, v.RearDownforce);
  r(veh::kFuel, v.Fuel);
  r(veh::kEngineMaxRPM, v.EngineMaxRPM);
  r(veh::kOverheating, v.Overheating);
  r(veh::kHeadlights, v.Headlights);
  r.Array(veh::kDentSeverity, v.DentSeverity);
  r(veh::kLastImpactET, v.LastImpactET);
  r(veh::kLastImpactMagnitude, v.LastImpactMagnitude);
  r.Vec(veh::kLastImpactPos, v.LastImpactPos);
  r(veh::kEngineTorque, v.EngineTorque);
  r(veh::kCurrentSector, v.CurrentSector);
  r(veh::kSpeedLimiter, v.SpeedLimiter);
  r(veh::kMaxGears, v.MaxGears);
  r(veh::kFrontTireCompoundIndex, v.FrontTireCompoundIndex);
  r(veh::kRearTireCompoundIndex, v.RearTireCompoundIndex);
  r(veh::kFuelCapacity, v.FuelCapacity);
  r(veh::kFrontFlapActivated, v.FrontFlapActivated);
  r(veh::kRearFlapActivated, v.RearFlapActivated);
  r(veh::kRearFlapLegalStatus, v.RearFlapLegalStatus);
  r.Array(veh::kFrontTireCompoundName, v.FrontTireCompoundName);
  r.Array(veh::kRearTireCompoundName, v.RearTireCompoundName);
  r(veh::kRearBrakeBias, v.RearBrakeBias);
  r(veh::kTurboBoostPressure, v.TurboBoostPressure);
  const std::size_t shift = tail == TelemetryTail::kLMU ? veh::kLMUTailShift : 0;
  r(veh::kBatteryChargeFraction + shift, v.BatteryChargeFraction);
  r(veh::kElectricBoostMotorTorque + shift, v.ElectricBoostMotorTorque);
  r(veh::kElectricBoostMotorRPM + shift, v.ElectricBoostMotorRPM);
  r(veh::kElectricBoostMotorTemperature + shift, v.ElectricBoostMotorTemperature);
  r(veh::kElectricBoostWaterTemperature + shift, v.ElectricBoostWaterTemperature);
  r(veh::kElectricBoostMotorState + shift, v.ElectricBoostMotorState);
  for (std::size_t w = 0; w < 4; ++w) {
    DecodeWheel(r.At(veh::kWheels + veh::kWheelSize * w), v.Wheels[w]);
  }
}

void DecodeScoringInfo(Reader r, RF2ScoringInfo& s) {
  r.Array(sco::kTrackName, s.TrackName);
  r(sco::kSession, s.Session);
  r(sco::kCurrentET, s.CurrentET);
  r(sco::kEndET, s.EndET);
  r(sco::kMaxLaps, s.MaxLaps);
  r(sco::kLapDist, s.LapDist);
  r(sco::kNumVehicles, s.NumVehicles);
  r(sco::kGamePhase, s.GamePhase);
  r(sco::kYellowFlagState, s.YellowFlagState);
  r.Array(sco::kPlayerName, s.PlayerName);
  r(sco::kRaining, s.Raining);
  r(sco::kAmbientTemp, s.AmbientTemp);
  r(sco::kTrackTemp, s.TrackTemp);
  r(sco::kMinPathWetness, s.MinPathWetness);
  r(sco::kMaxPathWetness, s.MaxPathWetness);
  r(sco::kGameMode, s.GameMode);
  r(sco::kServerPort, s.ServerPort);
  r(sco::kServerPublicIP, s.ServerPublicIP);
  r(sco::kMaxPlayers, s.MaxPlayers);
  r.Array(sco::kServerName, s.ServerName);
  r(sco::kStartET, s.StartET);
  r(sco::kAvgPathWetness, s.AvgPathWetness);
}

void DecodeVehicleScoring(Reader r, RF2VehicleScoring& v) {
  r(vs::kID, v.ID);
  r.Array(vs::kDriverName, v.DriverName);
  r.Array(vs::kVehicleName, v.VehicleName);
  r(vs::kTotalLaps, v.TotalLaps);
  r(vs::kSector, v.Sector);
  r(vs::kFinishStatus, v.FinishStatus);
  r(vs::kBestSector1, v.BestSector1);
  r(vs::kBestSector1 + 8, v.BestSector2);
  r(vs::kBestSector1 + 16, v.BestLapTime);
  r(vs::kBestSector1 + 24, v.LastSector1);
  r(vs::kBestSector1 + 32, v.LastSector2);
  r(vs::kBestSector1 + 40, v.LastLapTime);
  r(vs::kBestSector1 + 48, v.CurSector1);
  r(vs::kBestSector1 + 56, v.CurSector2);
  r(vs::kNumPitstops, v.NumPitstops);
  r(vs::kInPits, v.InPits);
  r(vs::kPlace, v.Place);
  r.Array(vs::kVehicleClass, v.VehicleClass);
  r(vs::kTimeBehindNext, v.TimeBehindNext);
  r(vs::kLapsBehindNext, v.LapsBehindNext);
  r(vs::kTimeBehindLeader, v.TimeBehindLeader);
  r(vs::kLapsBehindLeader, v.LapsBehindLeader);
  r(vs::kLapStartET, v.LapStartET);
  r.Vec(vs::kPos, v.Pos);
  r.Vec(vs::kLocalVel, v.LocalVel);
  r.Vec(vs::kLocalAccel, v.LocalAccel);
  for (std::size_t k = 0; k < 3; ++k) {
    r.Vec(vs::kOri + 24 * k, v.Ori[k]);
  }
  r.Vec(vs::kLocalRot, v.LocalRot);
  r(vs::kTimeIntoLap, v.TimeIntoLap);
  r(vs::kCountLapFlag, v.CountLapFlag);
}

bool CountOk(std::int32_t n) {
  return static_cast<std::uint32_t>(n) <= kMaxVehicles;
}

}  // namespace

void DecodeVehicleTelemetry(const std::byte* record, RF2VehicleTelemetry& out, TelemetryTail tail) {
  DecodeVehicleTelemetry(Reader(record), out, tail);
}
void DecodeScoringInfo(const std::byte* record, RF2ScoringInfo& out) {
  DecodeScoringInfo(Reader(record), out);
}
void DecodeVehicleScoring(const std::byte* record, RF2VehicleScoring& out) {
  DecodeVehicleScoring(Reader(record), out);
}

base::Result<bool> ReadRF2TelemetrySnapshot(std::span<const std::byte> view, RF2Telemetry& out) {
  if (view.size() < kTelemetrySize) {
    return base::Fail(ShortInput("rf2 telemetry", view.size(), kTelemetrySize));
  }
  const std::byte* base = view.data();
  const Reader r(base);
  ReadCounters(base, out.VersionUpdateBegin, out.VersionUpdateEnd);
  r(tel::kBytesUpdatedHint, out.BytesUpdatedHint);
  r(tel::kNumVehicles, out.NumVehicles);
  const bool count_ok = CountOk(out.NumVehicles);
  if (out.VersionUpdateBegin != out.VersionUpdateEnd || !count_ok) return false;
  const auto n = static_cast<std::size_t>(out.NumVehicles);
  for (std::size_t i = 0; i < n; ++i) {
    DecodeVehicleTelemetry(r.At(tel::kVehicles + tel::kVehicleSize * i), out.Vehicles[i],
                           TelemetryTail::kRF2);
  }
  return UnchangedSince(base, out.VersionUpdateBegin);
}

base::Result<bool> ReadRF2Scoring(std::span<const std::byte> view, RF2Scoring& out) {
  if (view.size() < kScoringSize) {
    return base::Fail(ShortInput("rf2 scoring", view.size(), kScoringSize));
  }
  const std::byte* base = view.data();
  const Reader r(base);
  ReadCounters(base, out.VersionUpdateBegin, out.VersionUpdateEnd);
  if (out.VersionUpdateBegin != out.VersionUpdateEnd) return false;
  r(sco::kBytesUpdatedHint, out.BytesUpdatedHint);
  DecodeScoringInfo(r.At(sco::kInfo), out.ScoringInfo);
  const auto n = static_cast<std::size_t>(std::clamp<std::int32_t>(
      out.ScoringInfo.NumVehicles, 0, static_cast<std::int32_t>(kMaxVehicles)));
  for (std::size_t i = 0; i < n; ++i) {
    DecodeVehicleScoring(r.At(sco::kVehicles + sco::kVehicleSize * i), out.Vehicles[i]);
  }
  return UnchangedSince(base, out.VersionUpdateBegin);
}

base::Status ReadRF2Extended(std::span<const std::byte> view, RF2Extended& out) {
  if (view.size() < kExtendedSize) {
    return base::Fail(ShortInput("rf2 extended", view.size(), kExtendedSize));
  }
  const Reader r(view.data());
  r(kVersionUpdateBegin, out.VersionUpdateBegin);
  r(kVersionUpdateEnd, out.VersionUpdateEnd);
  r.Array(ext::kVersion, out.Version);
  r(ext::kSessionStarted, out.SessionStarted);
  r(ext::kDirectMemoryAccessEnabled, out.DirectMemoryAccessEnabled);
  r.Array(ext::kStatusMessage, out.StatusMessage);
  r(ext::kCurrentPitSpeedLimit, out.CurrentPitSpeedLimit);
  return {};
}

base::Status ReadRF2Weather(std::span<const std::byte> view, RF2Weather& out) {
  if (view.size() < kWeatherSize) {
    return base::Fail(ShortInput("rf2 weather", view.size(), kWeatherSize));
  }
  const Reader r(view.data());
  r(kVersionUpdateBegin, out.VersionUpdateBegin);
  r(kVersionUpdateEnd, out.VersionUpdateEnd);
  r(wea::kTrackNodeSize, out.TrackNodeSize);
  r(wea::kET, out.ET);
  r.Array(wea::kRaining, out.Raining);
  r(wea::kCloudiness, out.Cloudiness);
  r(wea::kAmbientTempK, out.AmbientTempK);
  r(wea::kWindMaxSpeed, out.WindMaxSpeed);
  return {};
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> CandidateNames(std::string_view buffer, std::string_view pid,
                                        BufferNaming naming) {
  if (pid.empty()) return {std::string(buffer)};
  std::string local = std::string(buffer).append(pid);
  std::string global = "Global\\" + local;
  std::vector<std::string> names{std::move(local), std::move(global)};
  if (naming == BufferNaming::kSuffixedThenBare) names.emplace_back(buffer);
  return names;
}

MappedBufferSource::MappedBufferSource(std::string pid, Mode mode, BufferNaming naming)
    : pid_(std::move(pid)), mode_(mode) {
  const std::pair<std::string_view, std::size_t> table[] = {
      {kTelemetryBuffer, kTelemetryCap},
      {kScoringBuffer, kScoringCap},
      {kExtendedBuffer, kExtendedCap},
      {kWeatherBuffer, kWeatherCap},
  };
  for (const auto& [name, cap] : table) {
    buffers_.emplace(std::string(name),
                     Entry{utils::MappedBuffer(CandidateNames(name, pid_, naming)), cap, {}});
  }
}

MappedBufferSource::Entry* MappedBufferSource::Find(std::string_view name) {
  auto it = buffers_.find(name);
  return it == buffers_.end() ? nullptr : &it->second;
}

base::Status MappedBufferSource::Map(Entry& entry) {
  if (!entry.view.empty()) return {};
  if (auto mapped = entry.buffer.MapFile(); !mapped) return mapped;
  // The region is asked once: it does not change while the view stays mapped. A region that
  // cannot be measured gives no view rather than one that might pass the end of the mapping.
  auto view = entry.buffer.View(entry.cap);
  if (!view) return base::Fail(std::move(view.error()));
  entry.view = *view;
  return {};
}

base::Status MappedBufferSource::Open(const base::Context& /*ctx*/) {
  const std::string_view needed[] = {kTelemetryBuffer, kScoringBuffer, kExtendedBuffer};
  for (std::string_view name : std::span(needed).subspan(mode_ == kModeDedicated ? 1 : 0)) {
    Entry* entry = Find(name);
    if (entry == nullptr) {
      return base::Fail(base::Errorf("rf2 mapped source: buffer {} is not initialized", name));
    }
    if (auto mapped = Map(*entry); !mapped) {
      std::string message =
          fmt::format("rf2 mapped source: map {}: {}", name, mapped.error().Message());
      return base::Fail(base::Error::WrapMessage(std::move(message), std::move(mapped.error())));
    }
  }
  return {};
}

std::span<const std::byte> MappedBufferSource::Bytes(std::string_view name) {
  Entry* entry = Find(name);
  if (entry == nullptr || entry->cap == 0) return {};
  if (!Map(*entry)) return {};
  return entry->view;
}

bool MappedBufferSource::HasBuffer(std::string_view name) const {
  return buffers_.find(name) != buffers_.end();
}

base::Status MappedBufferSource::Close() {
  for (auto& [name, entry] : buffers_) {
    entry.buffer.Close();
    entry.view = {};
  }
  return {};
}

}  // namespace stintra::connectors::rf2
