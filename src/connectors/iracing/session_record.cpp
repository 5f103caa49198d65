/*
 * Builds one model::Session from a single telemetry tick (the Snapshot) and the decoded session
 * YAML, which may be null. SessionRecord first picks the YAML session whose SessionNum matches the
 * tick's SessionNum. It then fills session-wide fields from scalar telemetry and WeekendInfo. It
 * adds one model::Driver per racing car by indexing the per-car telemetry arrays with that
 * driver's CarIdx. The helpers keep no state, and CarArrays is read once per call, so every driver
 * comes from the same tick. With null info, only telemetry fields are filled, Type is kPractice,
 * ServerName is "ir:local" and GameType is "iracing_offline".
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/iracing/records.h"

namespace stintra::connectors::iracing {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty or all-blank input yields an empty view; " 25 " gives "25".
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Accepts only a whole decimal number. std::from_chars takes no leading '+' or blanks, so "+5", "
// 5", "5 laps" and "" all give nullopt. Out-of-range values fail through ec, and for an unsigned T
// so does "-1".
template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Matches case-insensitively: "Race" gives kRace, and "Lone Qualify" and "Open Qualify" give
// kQualifying1. Any other text, and a null session (no YAML session matched SessionNum), fall back
// to kPractice.
model::SessionType TypeOf(const YAMLSession* session) {
  if (session == nullptr) return model::SessionType::kPractice;
  const std::string type = Lower(session->SessionType);
  if (type == "race") return model::SessionType::kRace;
  if (type == "lone qualify" || type == "open qualify") return model::SessionType::kQualifying1;
  return model::SessionType::kPractice;
}

// Blanks are trimmed and case folded first, so " Unlimited " and "" give 0 and "25" gives 25. Text
// that is not a plain number also gives 0.
std::int32_t SessionLaps(const YAMLSession& session) {
  const std::string laps = Lower(TrimBlanks(session.SessionLaps));
  if (laps.empty() || laps == "unlimited") return 0;
  return ParseDecimal<std::int32_t>(laps).value_or(0);
}

// An online session keys on its SubSessionID, e.g. "ir:70123456789". An offline one (SubSessionID
// 0) uses the UserName found through DriverCarIdx, else "ir:sp:local".
std::string ServerName(const SessionYAML* info) {
  if (info == nullptr) return "ir:local";
  if (info->WeekendInfo.SubSessionID != 0) {
    return fmt::format("ir:{}", info->WeekendInfo.SubSessionID);
  }
  const YAMLDriver* player = FindDriver(info->DriverInfo, info->DriverInfo.DriverCarIdx);
  if (player != nullptr && !player->UserName.empty()) return "ir:sp:" + player->UserName;
  return "ir:sp:local";
}

// Used both to count NumPlayers and to pick Drivers, so the two always agree.
bool Racing(const YAMLDriver& d) {
  return d.CarIsPaceCar == 0 && d.IsSpectator == 0;
}

// The text number wins when it parses as decimal ("007" gives 7). Otherwise CarNumberRaw is used
// when at least 1, else 0.
std::uint32_t CarNumber(const YAMLDriver& d) {
  if (const auto n = ParseDecimal<std::uint32_t>(d.CarNumber)) return *n;
  return d.CarNumberRaw >= 1 ? static_cast<std::uint32_t>(d.CarNumberRaw) : 0;
}

// Per-car arrays of one tick; an array that cannot be read is empty.
struct CarArrays {
  // Each array is read once per SessionRecord call and looked up per driver by CarIdx.
  explicit CarArrays(const Snapshot& s)
      : lap(s.IntArray("CarIdxLap").value_or(std::vector<std::int32_t>{})),
        lapCompleted(s.IntArray("CarIdxLapCompleted").value_or(std::vector<std::int32_t>{})),
        position(s.IntArray("CarIdxPosition").value_or(std::vector<std::int32_t>{})),
        onPitRoad(s.BoolArray("CarIdxOnPitRoad").value_or(std::vector<bool>{})),
        bestLapTime(s.FloatArray("CarIdxBestLapTime").value_or(std::vector<double>{})),
        lastLapTime(s.FloatArray("CarIdxLastLapTime").value_or(std::vector<double>{})),
        estTime(s.FloatArray("CarIdxEstTime").value_or(std::vector<double>{})),
        f2Time(s.FloatArray("CarIdxF2Time").value_or(std::vector<double>{})) {}

  std::vector<std::int32_t> lap, lapCompleted, position;
  std::vector<bool> onPitRoad;
  std::vector<double> bestLapTime, lastLapTime, estTime, f2Time;
};

// Entry `c` of `array`, or the zero value when `c` is outside it.
template <typename T>
T At(const std::vector<T>& array, std::int32_t c) {
  return c >= 0 && static_cast<std::size_t>(c) < array.size() ? array[static_cast<std::size_t>(c)]
                                                              : T{};
}

// Copies identity fields from the YAML driver and live values from slot d.CarIdx of each array.
model::Driver DriverOf(const YAMLDriver& d, const CarArrays& a) {
  const std::int32_t c = d.CarIdx;
  model::Driver out;
  // Keeps the low 32 bits of the 64-bit UserID and reads them as signed, so -1 stays -1.
  out.ID = static_cast<std::int32_t>(static_cast<std::uint32_t>(d.UserID));
  out.Name = d.UserName;
  // Falls back to the short screen name when the full one is empty.
  out.VehicleName = !d.CarScreenName.empty() ? d.CarScreenName : d.CarScreenNameShort;
  out.VehicleClass = d.CarClassShortName;
  out.CarNumber = CarNumber(d);
  // Takes the larger of the lap being driven and laps completed, e.g. 12 and 11 give 12.
  out.TotalLaps = std::max(At(a.lap, c), At(a.lapCompleted, c));
  // Place stays unset unless positive, and values above 255 are clamped to fit the 8-bit field.
  if (const std::int32_t place = At(a.position, c); place > 0) {
    out.Place = static_cast<std::uint8_t>(std::min(place, 255));
  }
  out.InPits = At(a.onPitRoad, c);
  // Non-positive times are not copied, so a -1 best lap leaves BestLapTime unset.
  if (const double best = At(a.bestLapTime, c); best > 0) out.BestLapTime = best;
  if (const double last = At(a.lastLapTime, c); last > 0) out.LastLapTime = last;
  out.TimeLapStarted = At(a.estTime, c);
  out.TimeBehindLeader = At(a.f2Time, c);
  out.Status = model::Status::kRunning;
  out.CountLap = model::CountLap::kLapAndTime;
  return out;
}

// Copies WeekendInfo identifiers and, when the player's car is in the driver list, their name,
// rating and licence. The result is wrapped in a shared, read-only SessionMeta.
std::shared_ptr<const model::SessionMeta> Meta(const SessionYAML& info) {
  const WeekendInfo& w = info.WeekendInfo;
  model::IRacingMeta meta;
  meta.SubSessionID = w.SubSessionID;
  meta.SessionID = w.SessionID;
  meta.SeriesID = w.SeriesID;
  meta.SeasonID = w.SeasonID;
  meta.LeagueID = w.LeagueID;
  meta.Official = w.Official != 0;
  meta.RaceWeek = w.RaceWeek;
  meta.EventType = w.EventType;
  meta.Category = w.Category;
  meta.BuildVersion = w.BuildVersion;
  if (const YAMLDriver* player = FindDriver(info.DriverInfo, info.DriverInfo.DriverCarIdx)) {
    meta.PlayerUserName = player->UserName;
    meta.PlayerIRating = player->IRating;
    meta.PlayerLicense = player->LicString;
  }
  return std::make_shared<const model::SessionMeta>(std::move(meta));
}

// No YAML or SubSessionID 0 counts as offline. Online sessions are official when Official is
// nonzero, hosted otherwise.
std::string GameType(const SessionYAML* info) {
  if (info == nullptr || info->WeekendInfo.SubSessionID == 0) return "iracing_offline";
  return info->WeekendInfo.Official != 0 ? "iracing_official" : "iracing_hosted";
}

}  // namespace

model::Session SessionRecord(const Snapshot& s, const SessionYAML* info, base::WallTime now) {
  model::Session out;
  const YAMLSession* current = nullptr;
  if (info != nullptr) {
    // A missing SessionNum reads as 0. No match leaves current null, so Type becomes kPractice and
    // MaxLaps stays unset.
    const std::int32_t num = s.Int("SessionNum").value_or(0);
    for (const YAMLSession& session : info->SessionInfo.Sessions) {
      if (session.SessionNum == num) {
        current = &session;
        break;
      }
    }
  }
  out.Type = TypeOf(current);
  out.ServerName = ServerName(info);
  out.AmbientTemp = s.Float("AirTemp").value_or(0);
  const double crew = s.Float("TrackTempCrew").value_or(0);
  // The crew-reported track temperature wins when nonzero, then plain TrackTemp, then 0.
  out.TrackTemp = crew != 0 ? crew : s.Float("TrackTemp").value_or(0);
  // TrackWetness takes precedence over Precipitation; with neither readable, Raining keeps its
  // default.
  if (const auto wetness = s.Float("TrackWetness")) {
    out.Raining = *wetness;
  } else if (const auto precipitation = s.Float("Precipitation")) {
    out.Raining = *precipitation;
  }
  out.GameType = GameType(info);
  out.Time = now;
  if (info != nullptr) {
    const WeekendInfo& w = info->WeekendInfo;
    out.NumPlayers = static_cast<std::int32_t>(
        std::count_if(info->DriverInfo.Drivers.begin(), info->DriverInfo.Drivers.end(), Racing));
    out.MaxPlayers = w.MaxDrivers;
    // The leading number of TrackLength times 1000, so "6.93 km" gives 6930; unparseable text
    // gives 0.
    out.LapDist = 1000 * w.TrackLength.Float();
    out.Meta = Meta(*info);

    const CarArrays arrays(s);
    for (const YAMLDriver& d : info->DriverInfo.Drivers) {
      if (Racing(d)) out.Drivers.push_back(DriverOf(d, arrays));
    }

    // Takes the first non-empty of the display name, the short display name and the internal name.
    for (const std::string* name : {&w.TrackDisplayName, &w.TrackDisplayShortName, &w.TrackName}) {
      if (!name->empty()) {
        out.TrackName = *name;
        break;
      }
    }
    // An empty or "N/A" configuration leaves TrackLayoutName unset.
    if (!w.TrackConfigName.empty() && w.TrackConfigName != "N/A") {
      out.TrackLayoutName = w.TrackConfigName;
    }
    // TrackID 0 is treated as unknown and not stored.
    if (w.TrackID != 0) out.TrackNativeID = std::to_string(w.TrackID);
    if (current != nullptr) out.MaxLaps = SessionLaps(*current);
  }
  if (const auto time = s.Float("SessionTime")) out.SessionTime = *time;
  if (const auto remain = s.Float("SessionTimeRemain")) {
    // Elapsed plus remaining, e.g. 600 + 1200 gives 1800. It is 0 when the remainder is not
    // positive or SessionTime is negative, and untouched when SessionTimeRemain is unreadable.
    out.MaxSessionTime = out.SessionTime >= 0 && *remain > 0 ? out.SessionTime + *remain : 0;
  }
  out.SourceID = kSourceID;
  out.Connector = kSourceID;
  return out;
}

}  // namespace stintra::connectors::iracing
