/*
 * Decodes the session YAML text into the SessionYAML record tree. ParseSessionInfo loads the text
 * with yaml-cpp and hands the root to the Set overloads. Records go through a per-type Fields
 * table mapping each key to a setter, lists recurse per item, and scalars become text, UnitStr,
 * 32- or 64-bit integers or doubles. A value of the wrong kind throws WrongKind. ParseSessionInfo
 * catches it together with yaml-cpp's own exceptions and returns one error, so a partly filled
 * record never escapes.
 */
#include "connectors/iracing/session_yaml.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "connectors/iracing/latin1.h"

namespace stintra::connectors::iracing {
namespace {

// A value of the wrong kind; caught in ParseSessionInfo like the YAML reader's own exceptions.
class WrongKind : public std::runtime_error {
 public:
  WrongKind(const YAML::Node& node, std::string_view want)
      : std::runtime_error(Describe(node, want)) {}

 private:
  static std::string Describe(const YAML::Node& node, std::string_view want) {
    const YAML::Mark mark = node.Mark();
    // A mapping or sequence is named by its kind instead of by its text.
    std::string_view got = node.IsScalar() ? std::string_view(node.Scalar()) : "a collection";
    if (node.IsMap()) got = "a mapping";
    if (node.IsSequence()) got = "a sequence";
    return fmt::format("line {}, column {}: cannot decode {:?} as {}", mark.line + 1,
                       mark.column + 1, got, want);
  }
};

constexpr std::string_view kBlanks = " \t\r\n\f\v";

// An empty or all-blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Whole numbers: an optional sign, then decimal digits, or 0x / 0o and hexadecimal / octal ones.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  // The sign is removed first, so from_chars parses an unsigned magnitude from digits only.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix needs more than two characters, so "0x" alone stays base 10 and fails at the 'x'.
  // "0x1F" gives 31 and "-0o17" gives -15.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // A negative value may reach 2^63, which becomes INT64_MIN directly because -magnitude would
  // overflow. Positive values stop at INT64_MAX.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Decimal floating-point text, with YAML's spellings of infinity and not-a-number.
std::optional<double> ParseFloat(std::string_view s) {
  // NaN is matched before any sign is looked at, so only the unsigned spellings count.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view unsigned_part = s;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
    unsigned_part.remove_prefix(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    // s is non-empty here because unsigned_part matched, so s[0] is in range.
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  // from_chars rejects a leading '+', so one is dropped; a second one, as in "++1", is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// -- setters: one per field kind; null leaves the zero value ---------------------------------

const std::string* ScalarOf(const YAML::Node& n, std::string_view want) {
  // A missing key or null value returns nullptr, so the caller leaves the field as it was. A
  // mapping or sequence throws.
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  if (!n.IsScalar()) throw WrongKind(n, want);
  return &n.Scalar();
}

void Set(const YAML::Node& n, std::string& out) {
  if (const std::string* s = ScalarOf(n, "text")) out = *s;
}

void Set(const YAML::Node& n, UnitStr& out) {
  // Only the trimmed text is stored; the number is parsed on demand by Float.
  if (const std::string* s = ScalarOf(n, "text")) out.Text = std::string(Trim(*s));
}

void Set(const YAML::Node& n, std::int64_t& out) {
  const std::string* s = ScalarOf(n, "a 64-bit integer");
  if (s == nullptr) return;
  const auto v = ParseInteger(*s);
  if (!v) throw WrongKind(n, "a 64-bit integer");
  out = *v;
}

// Parsed as 64-bit, then range-checked, so "3000000000" fails instead of wrapping. Fractions such
// as "1.5" already fail in ParseInteger.
void Set(const YAML::Node& n, std::int32_t& out) {
  const std::string* s = ScalarOf(n, "an integer");
  if (s == nullptr) return;
  const auto v = ParseInteger(*s);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    throw WrongKind(n, "an integer");
  }
  out = static_cast<std::int32_t>(*v);
}

void Set(const YAML::Node& n, double& out) {
  const std::string* s = ScalarOf(n, "a number");
  if (s == nullptr) return;
  const auto v = ParseFloat(*s);
  if (!v) throw WrongKind(n, "a number");
  out = *v;
}

// Declared ahead so the list setter and the field-table lambdas, defined earlier, can reach the
// record setter for nested records.
template <typename Rec>
void Set(const YAML::Node& n, Rec& out);

template <typename Rec>
void Set(const YAML::Node& n, std::vector<Rec>& out) {
  // A null or missing list leaves the old contents. A present list replaces them, each item
  // default-constructed and then filled by the overload for its type, so a scalar item in a list
  // of records throws.
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsSequence()) throw WrongKind(n, "a list");
  out.clear();
  out.reserve(n.size());
  for (const YAML::Node& item : n)
    Set(item, out.emplace_back());
}

// -- records: a table of the keys each one takes ---------------------------------------------

template <typename Rec>
struct Field {
  // Compared by exact, case-sensitive equality with the mapping key.
  std::string_view key;
  // Captureless lambdas from the macro convert to this pointer, which lets each table be a
  // constexpr array.
  void (*set)(const YAML::Node&, Rec&);
};

// The key is the stringized member name, so renaming a member changes which YAML key fills it.
#define STINTRA_FIELD(Rec, Name)                               \
  Field<Rec> {                                                 \
#Name, [](const YAML::Node& n, Rec& r) { Set(n, r.Name); } \
  }

// Only declared: setting a record type with no specialization below fails to compile.
template <typename Rec>
struct Fields;

template <>
struct Fields<WeekendOptions> {
  using R = WeekendOptions;
  // Each entry must name a member of R; its Set overload follows from the member's type.
  static constexpr auto kAll = std::to_array({
      STINTRA_FIELD(R, NumStarters),
      STINTRA_FIELD(R, StartingGrid),
      STINTRA_FIELD(R, QualifyScoring),
      STINTRA_FIELD(R, CourseCautions),
      STINTRA_FIELD(R, StandingStart),
      STINTRA_FIELD(R, ShortParadeLap),
      STINTRA_FIELD(R, Restarts),
      STINTRA_FIELD(R, WeatherType),
      STINTRA_FIELD(R, Skies),
      STINTRA_FIELD(R, WindDirection),
      STINTRA_FIELD(R, WindSpeed),
      STINTRA_FIELD(R, WeatherTemp),
      STINTRA_FIELD(R, RelativeHumidity),
      STINTRA_FIELD(R, FogLevel),
      STINTRA_FIELD(R, TimeOfDay),
      STINTRA_FIELD(R, Date),
      STINTRA_FIELD(R, EarthRotationSpeedupFactor),
      STINTRA_FIELD(R, Unofficial),
      STINTRA_FIELD(R, CommercialMode),
      STINTRA_FIELD(R, NightMode),
      STINTRA_FIELD(R, IsFixedSetup),
      STINTRA_FIELD(R, StrictLapsChecking),
      STINTRA_FIELD(R, HasOpenRegistration),
      STINTRA_FIELD(R, HardcoreLevel),
      STINTRA_FIELD(R, NumJokerLaps),
      STINTRA_FIELD(R, IncidentLimit),
      STINTRA_FIELD(R, FastRepairsLimit),
      STINTRA_FIELD(R, GreenWhiteCheckeredLimit),
  });
};

template <>
struct Fields<WeekendInfo> {
  using R = WeekendInfo;
  static constexpr auto kAll = std::to_array({
      STINTRA_FIELD(R, TrackName),        STINTRA_FIELD(R, TrackID),
      STINTRA_FIELD(R, TrackLength),      STINTRA_FIELD(R, TrackLengthOfficial),
      STINTRA_FIELD(R, TrackDisplayName), STINTRA_FIELD(R, TrackDisplayShortName),
      STINTRA_FIELD(R, TrackConfigName),  STINTRA_FIELD(R, TrackCity),
      STINTRA_FIELD(R, TrackCountry),     STINTRA_FIELD(R, TrackAltitude),
      STINTRA_FIELD(R, TrackLatitude),    STINTRA_FIELD(R, TrackLongitude),
      STINTRA_FIELD(R, TrackNumTurns),    STINTRA_FIELD(R, TrackPitSpeedLimit),
      STINTRA_FIELD(R, TrackType),        STINTRA_FIELD(R, TrackDirection),
      STINTRA_FIELD(R, TrackWeatherType), STINTRA_FIELD(R, TrackSkies),
      STINTRA_FIELD(R, TrackSurfaceTemp), STINTRA_FIELD(R, TrackAirTemp),
      STINTRA_FIELD(R, TrackAirPressure), STINTRA_FIELD(R, TrackWindVel),
      STINTRA_FIELD(R, TrackWindDir),     STINTRA_FIELD(R, TrackRelativeHumidity),
      STINTRA_FIELD(R, TrackFogLevel),    STINTRA_FIELD(R, TrackPrecipitation),
      STINTRA_FIELD(R, SeriesID),         STINTRA_FIELD(R, SeasonID),
      STINTRA_FIELD(R, SessionID),        STINTRA_FIELD(R, SubSessionID),
      STINTRA_FIELD(R, LeagueID),         STINTRA_FIELD(R, Official),
      STINTRA_FIELD(R, RaceWeek),         STINTRA_FIELD(R, EventType),
      STINTRA_FIELD(R, Category),         STINTRA_FIELD(R, SimMode),
      STINTRA_FIELD(R, TeamRacing),       STINTRA_FIELD(R, MinDrivers),
      STINTRA_FIELD(R, MaxDrivers),       STINTRA_FIELD(R, NumCarClasses),
      STINTRA_FIELD(R, NumCarTypes),      STINTRA_FIELD(R, BuildType),
      STINTRA_FIELD(R, BuildTarget),      STINTRA_FIELD(R, BuildVersion),
      STINTRA_FIELD(R, WeekendOptions),
  });
};

template <>
struct Fields<YAMLSession> {
  using R = YAMLSession;
  static constexpr auto kAll = std::to_array({
      STINTRA_FIELD(R, SessionNum),
      STINTRA_FIELD(R, SessionLaps),
      STINTRA_FIELD(R, SessionTime),
      STINTRA_FIELD(R, SessionType),
      STINTRA_FIELD(R, SessionName),
      STINTRA_FIELD(R, SessionSubType),
      STINTRA_FIELD(R, SessionTrackRubberState),
      STINTRA_FIELD(R, SessionSkipped),
      STINTRA_FIELD(R, ResultsLapsComplete),
      STINTRA_FIELD(R, ResultsOfficial),
  });
};

template <>
struct Fields<SessionInfo> {
  static constexpr auto kAll = std::to_array({STINTRA_FIELD(SessionInfo, Sessions)});
};

template <>
struct Fields<YAMLDriver> {
  using R = YAMLDriver;
  static constexpr auto kAll = std::to_array({
      STINTRA_FIELD(R, CarIdx),
      STINTRA_FIELD(R, UserName),
      STINTRA_FIELD(R, AbbrevName),
      STINTRA_FIELD(R, Initials),
      STINTRA_FIELD(R, UserID),
      STINTRA_FIELD(R, TeamID),
      STINTRA_FIELD(R, TeamName),
      STINTRA_FIELD(R, CarNumber),
      STINTRA_FIELD(R, CarNumberRaw),
      STINTRA_FIELD(R, CarPath),
      STINTRA_FIELD(R, CarClassID),
      STINTRA_FIELD(R, CarID),
      STINTRA_FIELD(R, CarIsPaceCar),
      STINTRA_FIELD(R, CarIsAI),
      STINTRA_FIELD(R, CarIsElectric),
      STINTRA_FIELD(R, CarScreenName),
      STINTRA_FIELD(R, CarScreenNameShort),
      STINTRA_FIELD(R, CarClassShortName),
      STINTRA_FIELD(R, CarClassRelSpeed),
      STINTRA_FIELD(R, CarClassLicenseLevel),
      STINTRA_FIELD(R, CarClassEstLapTime),
      STINTRA_FIELD(R, IRating),
      STINTRA_FIELD(R, LicLevel),
      STINTRA_FIELD(R, LicSubLevel),
      STINTRA_FIELD(R, LicString),
      STINTRA_FIELD(R, IsSpectator),
      STINTRA_FIELD(R, ClubName),
      STINTRA_FIELD(R, DivisionName),
      STINTRA_FIELD(R, CurDriverIncidentCount),
      STINTRA_FIELD(R, TeamIncidentCount),
  });
};

template <>
struct Fields<DriverInfo> {
  using R = DriverInfo;
  static constexpr auto kAll = std::to_array({
      STINTRA_FIELD(R, DriverCarIdx),
      STINTRA_FIELD(R, DriverUserID),
      STINTRA_FIELD(R, PaceCarIdx),
      STINTRA_FIELD(R, DriverCarIdleRPM),
      STINTRA_FIELD(R, DriverCarRedLine),
      STINTRA_FIELD(R, DriverCarFuelMaxLtr),
      STINTRA_FIELD(R, DriverCarMaxFuelPct),
      STINTRA_FIELD(R, DriverCarSLFirstRPM),
      STINTRA_FIELD(R, DriverCarSLShiftRPM),
      STINTRA_FIELD(R, DriverCarSLLastRPM),
      STINTRA_FIELD(R, DriverCarSLBlinkRPM),
      STINTRA_FIELD(R, DriverCarEstLapTime),
      STINTRA_FIELD(R, DriverSetupName),
      STINTRA_FIELD(R, DriverSetupPassedTech),
      STINTRA_FIELD(R, DriverIncidentCount),
      STINTRA_FIELD(R, Drivers),
  });
};

template <>
struct Fields<YAMLSector> {
  static constexpr auto kAll = std::to_array(
      {STINTRA_FIELD(YAMLSector, SectorNum), STINTRA_FIELD(YAMLSector, SectorStartPct)});
};

template <>
struct Fields<SplitTimeInfo> {
  static constexpr auto kAll = std::to_array({STINTRA_FIELD(SplitTimeInfo, Sectors)});
};

template <>
struct Fields<SessionYAML> {
  using R = SessionYAML;
  static constexpr auto kAll = std::to_array({
      STINTRA_FIELD(R, WeekendInfo),
      STINTRA_FIELD(R, SessionInfo),
      STINTRA_FIELD(R, DriverInfo),
      STINTRA_FIELD(R, SplitTimeInfo),
  });
};

#undef STINTRA_FIELD

// Walks the mapping once; each listed key is set through its table entry.
template <typename Rec>
void Set(const YAML::Node& n, Rec& out) {
  // A null or missing record leaves its fields as they were; a non-mapping throws.
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsMap()) throw WrongKind(n, "a mapping");
  for (const auto& entry : n) {
    // A non-scalar key cannot equal any name, so it is skipped.
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    // A linear scan per key. Unlisted keys are ignored whatever their value, and a repeated key is
    // set twice, with the later value winning.
    for (const Field<Rec>& field : Fields<Rec>::kAll) {
      if (field.key == key) {
        // Exceptions from nested setters propagate unchanged up to ParseSessionInfo.
        field.set(entry.second, out);
        break;
      }
    }
  }
}

}  // namespace

double UnitStr::Float() const {
  const std::string_view text = Trim(Text);
  if (text.empty()) return 0;
  // Only a space splits the number from its unit, not a tab or other blank.
  return ParseFloat(text.substr(0, text.find(' '))).value_or(0);
}

// Linear scan returning the first match. The pointer is into info and stays valid only while
// info's list is unchanged.
const YAMLDriver* FindDriver(const DriverInfo& info, std::int32_t car_idx) {
  for (const YAMLDriver& d : info.Drivers) {
    if (d.CarIdx == car_idx) return &d;
  }
  return nullptr;
}

base::Result<std::optional<SessionYAML>> ParseSessionInfo(std::string_view text) {
  // An empty text is success with no value, unlike a malformed one, which is an error.
  if (text.empty()) return std::optional<SessionYAML>();
  try {
    // YAML::Load throws on syntax it cannot read, such as an unclosed "[".
    const YAML::Node root = YAML::Load(Latin1ToUtf8IfInvalid(text));
    SessionYAML out;
    Set(root, out);
    return std::optional<SessionYAML>(std::move(out));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("iracing: parse session yaml: {}", e.what()));
  }
}

}  // namespace stintra::connectors::iracing
