/*
 * Decodes the three Assetto Corsa pages from raw byte views into ACPhysics, ACGraphics and
 * ACStatic records. Each Read function first checks that the view covers the whole record, then
 * copies every field from its fixed byte offset through Reader. Reader does plain memcpy with no
 * bounds checks, which is why the size check must come first. Texts are fixed arrays of UTF-16
 * units that Utf16Text turns into UTF-8.
 */
#include "connectors/ac/pages.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "model/utf8.h"

namespace stintra::connectors::ac {
namespace {

// Fields are copied byte for byte into native ints and floats, which yields the right values only
// on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the pages are little-endian");

// SPageFilePhysics.
namespace phy {
// Byte offsets of each decoded physics member; an array offset is its first element, so kWheelLoad
// covers 16 bytes of four floats, up to kWheelsPressure at 88.
constexpr std::size_t kGas = 4;
constexpr std::size_t kBrake = 8;
constexpr std::size_t kFuel = 12;
constexpr std::size_t kGear = 16;
constexpr std::size_t kRPMs = 20;
constexpr std::size_t kSteerAngle = 24;
constexpr std::size_t kAccG = 44;
constexpr std::size_t kWheelLoad = 72;
constexpr std::size_t kWheelsPressure = 88;
constexpr std::size_t kWheelAngularSpeed = 104;
constexpr std::size_t kTyreWear = 120;
constexpr std::size_t kTyreCoreTemperature = 152;
constexpr std::size_t kCamberRAD = 168;
constexpr std::size_t kSuspensionTravel = 184;
constexpr std::size_t kHeading = 208;
constexpr std::size_t kPitch = 212;
constexpr std::size_t kRoll = 216;
constexpr std::size_t kPitLimiterOn = 248;
constexpr std::size_t kKersCharge = 256;
constexpr std::size_t kTurboBoost = 276;
constexpr std::size_t kAirTemp = 288;
constexpr std::size_t kRoadTemp = 292;
constexpr std::size_t kLocalAngularVel = 296;
constexpr std::size_t kBrakeTemp = 348;
constexpr std::size_t kClutch = 364;
constexpr std::size_t kTyreTempI = 368;
constexpr std::size_t kTyreTempO = 400;
constexpr std::size_t kBrakeBias = 564;
// The last member: 568 plus three floats is 580, which is kPhysicsSize.
constexpr std::size_t kLocalVelocity = 568;
}  // namespace phy

// SPageFileGraphic.
namespace gra {
// Byte offsets into the graphics page.
constexpr std::size_t kStatus = 4;
constexpr std::size_t kSession = 8;
constexpr std::size_t kCompletedLaps = 132;
constexpr std::size_t kPosition = 136;
constexpr std::size_t kICurrentTime = 140;
constexpr std::size_t kILastTime = 144;
constexpr std::size_t kIBestTime = 148;
constexpr std::size_t kSessionTimeLeft = 152;
constexpr std::size_t kIsInPit = 160;
constexpr std::size_t kCurrentSectorIndex = 164;
constexpr std::size_t kNumberOfLaps = 172;
constexpr std::size_t kCarCoordinates = 252;  // after the 2-byte gap behind TyreCompound[33]
constexpr std::size_t kIsInPitLane = 276;
}  // namespace gra

// SPageFileStatic: offsets and lengths in UTF-16 units of its texts.
namespace sta {
// Text offsets are in bytes, while kShortText and kLongText are array lengths in units, so a long
// text spans 66 bytes; for example the car model runs from 68 up to the track at 134.
constexpr std::size_t kSMVersion = 0;
constexpr std::size_t kACVersion = 30;
constexpr std::size_t kCarModel = 68;
constexpr std::size_t kTrack = 134;
constexpr std::size_t kPlayerName = 200;
constexpr std::size_t kPlayerSurname = 266;
constexpr std::size_t kPlayerNick = 332;
constexpr std::size_t kMaxRpm = 412;  // after the 2-byte gap behind PlayerNick[33]
constexpr std::size_t kMaxFuel = 416;
constexpr std::size_t kTrackSplineLength = 520;
constexpr std::size_t kTrackConfiguration = 524;
constexpr std::size_t kIsTimedRace = 560;
constexpr std::size_t kHasExtraLap = 564;
constexpr std::size_t kCarSkin = 568;
constexpr std::size_t kPitWindowStart = 640;
// The last member: 644 plus 4 bytes is 648, which is kStaticSize.
constexpr std::size_t kPitWindowEnd = 644;
constexpr std::size_t kShortText = 15;
constexpr std::size_t kLongText = 33;
}  // namespace sta

// Copies typed values out of a page at byte offsets; memcpy avoids unaligned or aliased reads and
// takes each field once from memory that may be live.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> page) : page_(page) {}
  template <typename T>
  void operator()(std::size_t offset, T& out) const {
    std::memcpy(&out, page_.data() + offset, sizeof(T));
  }
  // Copies N floats in one call, for the per-wheel and three-axis members.
  template <std::size_t N>
  void operator()(std::size_t offset, std::array<float, N>& out) const {
    std::memcpy(out.data(), page_.data() + offset, sizeof(float) * N);
  }
  // units counts UTF-16 units, so twice as many bytes are handed on.
  std::string Text(std::size_t offset, std::size_t units) const {
    return Utf16Text(page_.subspan(offset, 2 * units));
  }

 private:
  std::span<const std::byte> page_;
};

// Tags the error with kErrShortInput so callers can test its kind, and names both sizes, as in
// "short input: 100 of 580 bytes".
base::Error ShortInput(std::size_t have, std::size_t need) {
  return base::Error::Of(kErrShortInput, fmt::format("short input: {} of {} bytes", have, need));
}

}  // namespace

std::string Utf16Text(std::span<const std::byte> units) {
  // Integer division drops an odd trailing byte.
  const std::size_t n = units.size() / 2;
  // Builds each unit from two bytes with the low byte first, whatever the host order.
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(std::to_integer<unsigned>(units[2 * i]) |
                                 std::to_integer<unsigned>(units[2 * i + 1]) << 8);
  };
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = unit(i);
    // A zero unit ends the text, and any units after it are ignored.
    if (u == 0) break;
    // A high surrogate pairs only with a following low surrogate; at the last unit it has no
    // partner and falls through.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Combines the pair; for D83C DFCE this is 0x10000 + (0x3C << 10) + 0x3CE = 0x1F3CE.
        model::AppendRune(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00),
                          out);
        // Skips the low surrogate just consumed.
        ++i;
        continue;
      }
    }
    // Any surrogate reaching this point is unpaired and becomes U+FFFD; every other unit is its
    // own code point.
    model::AppendRune(u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : static_cast<char32_t>(u), out);
  }
  return out;
}

base::Result<ACPhysics> ReadACPhysics(std::span<const std::byte> page) {
  // Checked before any read, since Reader does not bound its copies; a longer page passes and only
  // its first bytes are decoded.
  if (page.size() < kPhysicsSize) return base::Fail(ShortInput(page.size(), kPhysicsSize));
  const Reader r(page);
  ACPhysics p;
  r(phy::kGas, p.Gas);
  r(phy::kBrake, p.Brake);
  r(phy::kFuel, p.Fuel);
  r(phy::kGear, p.Gear);
  r(phy::kRPMs, p.RPMs);
  r(phy::kSteerAngle, p.SteerAngle);
  r(phy::kAccG, p.AccG);
  r(phy::kWheelLoad, p.WheelLoad);
  r(phy::kWheelsPressure, p.WheelsPressure);
  r(phy::kWheelAngularSpeed, p.WheelAngularSpeed);
  r(phy::kTyreWear, p.TyreWear);
  r(phy::kTyreCoreTemperature, p.TyreCoreTemperature);
  r(phy::kCamberRAD, p.CamberRAD);
  r(phy::kSuspensionTravel, p.SuspensionTravel);
  r(phy::kHeading, p.Heading);
  r(phy::kPitch, p.Pitch);
  r(phy::kRoll, p.Roll);
  r(phy::kPitLimiterOn, p.PitLimiterOn);
  r(phy::kKersCharge, p.KersCharge);
  r(phy::kTurboBoost, p.TurboBoost);
  r(phy::kAirTemp, p.AirTemp);
  r(phy::kRoadTemp, p.RoadTemp);
  r(phy::kLocalAngularVel, p.LocalAngularVel);
  r(phy::kBrakeTemp, p.BrakeTemp);
  r(phy::kClutch, p.Clutch);
  r(phy::kTyreTempI, p.TyreTempI);
  r(phy::kTyreTempO, p.TyreTempO);
  r(phy::kBrakeBias, p.BrakeBias);
  r(phy::kLocalVelocity, p.LocalVelocity);
  return p;
}

base::Result<ACGraphics> ReadACGraphics(std::span<const std::byte> page) {
  // Same rule as physics: the size check guards every offset below.
  if (page.size() < kGraphicsSize) return base::Fail(ShortInput(page.size(), kGraphicsSize));
  const Reader r(page);
  ACGraphics g;
  r(gra::kStatus, g.Status);
  r(gra::kSession, g.Session);
  r(gra::kCompletedLaps, g.CompletedLaps);
  r(gra::kPosition, g.Position);
  r(gra::kICurrentTime, g.ICurrentTime);
  r(gra::kILastTime, g.ILastTime);
  r(gra::kIBestTime, g.IBestTime);
  r(gra::kSessionTimeLeft, g.SessionTimeLeft);
  r(gra::kIsInPit, g.IsInPit);
  r(gra::kCurrentSectorIndex, g.CurrentSectorIndex);
  r(gra::kNumberOfLaps, g.NumberOfLaps);
  r(gra::kCarCoordinates, g.CarCoordinates);
  r(gra::kIsInPitLane, g.IsInPitLane);
  return g;
}

base::Result<ACStatic> ReadACStatic(std::span<const std::byte> page) {
  // The size check also covers the last member at 644, which ends exactly at 648.
  if (page.size() < kStaticSize) return base::Fail(ShortInput(page.size(), kStaticSize));
  const Reader r(page);
  ACStatic s;
  // Each text stops at its first zero unit or at the end of its array, whichever comes first.
  s.SMVersion = r.Text(sta::kSMVersion, sta::kShortText);
  s.ACVersion = r.Text(sta::kACVersion, sta::kShortText);
  s.CarModel = r.Text(sta::kCarModel, sta::kLongText);
  s.Track = r.Text(sta::kTrack, sta::kLongText);
  s.PlayerName = r.Text(sta::kPlayerName, sta::kLongText);
  s.PlayerSurname = r.Text(sta::kPlayerSurname, sta::kLongText);
  s.PlayerNick = r.Text(sta::kPlayerNick, sta::kLongText);
  r(sta::kMaxRpm, s.MaxRpm);
  r(sta::kMaxFuel, s.MaxFuel);
  r(sta::kTrackSplineLength, s.TrackSplineLength);
  s.TrackConfiguration = r.Text(sta::kTrackConfiguration, sta::kShortText);
  r(sta::kIsTimedRace, s.IsTimedRace);
  r(sta::kHasExtraLap, s.HasExtraLap);
  s.CarSkin = r.Text(sta::kCarSkin, sta::kLongText);
  r(sta::kPitWindowStart, s.PitWindowStart);
  r(sta::kPitWindowEnd, s.PitWindowEnd);
  return s;
}

}  // namespace stintra::connectors::ac
