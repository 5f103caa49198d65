/*
 * Builds the iRacing-style session text, a YAML document with weekend, session, driver and sector
 * sections, from the race model, the iRacing options and the per-car incident counts. Each section
 * is appended in turn to one string through fmt::format_to. Most fields are fixed text, and the
 * rest are read from the track, the session sample and the entrants. Driver ratings and licences
 * come from a random generator seeded per entrant, so repeated calls on an unchanged race return
 * identical text. The publisher relies on this when it rewrites the text only on change.
 */
#include "simfeed/iracing_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "simfeed/rng.h"

namespace stintra::simfeed {
namespace {

// Each entrant's class index, taken modulo the array size, selects one of these pairs.
struct ClassIds {
  int class_id;
  int rel_speed;
};
constexpr std::array<ClassIds, 3> kClassIds{{{4029, 100}, {2523, 90}, {4083, 75}}};

// An explicit non-negative option wins. Otherwise the id is derived from the seed and session
// number, so seed 5 in session 2 gives 60000000 + 5 * 3 + 2 = 60000017.
std::int64_t SubSessionId(const Race& race, const IRacingOptions& options) {
  if (options.sub_session_id >= 0) return options.sub_session_id;
  return 60000000 + static_cast<std::int64_t>(race.Options().seed % 9000000) * 3 +
         race.Session().number;
}

}  // namespace

std::string SessionYaml(const Race& race, const IRacingOptions& options,
                        const std::vector<int>& incidents) {
  const Track& track = race.GetTrack();
  const SessionSample session = race.Session();
  const auto& entrants = race.Entrants();
  // The caller must pass a valid player index, as the publisher clamps it.
  const Entrant& player = entrants[static_cast<std::size_t>(options.player)];
  const std::int64_t sub_session = SubSessionId(race, options);
  // For example, a 90 s reference lap at pace 1.05 gives about 85.7143 s.
  const double lap_estimate = track.ReferenceLapTime() / player.pace;
  std::string out;
  auto w = std::back_inserter(out);

  fmt::format_to(w, "---\nWeekendInfo:\n");
  fmt::format_to(w, " TrackName: simfeed ring\n TrackID: {}\n", 400 + race.Options().seed % 97);
  // The one argument fills both lengths, in km with two decimals.
  fmt::format_to(w, " TrackLength: {0:.2f} km\n TrackLengthOfficial: {0:.2f} km\n",
                 track.Length() / 1000.0);
  fmt::format_to(w,
                 " TrackDisplayName: Simfeed Ring\n TrackDisplayShortName: Simfeed\n"
                 " TrackConfigName: Grand Prix\n TrackCity: Lakeside\n TrackCountry: Simland\n"
                 " TrackAltitude: 212.40 m\n TrackLatitude: 47.123400 m\n"
                 " TrackLongitude: 8.432100 m\n TrackNorthOffset: 1.2000 rad\n");
  fmt::format_to(w, " TrackNumTurns: {}\n TrackPitSpeedLimit: 80.00 kph\n", track.TurnCount());
  fmt::format_to(w,
                 " TrackType: road course\n TrackDirection: neutral\n"
                 " TrackWeatherType: Realistic\n TrackSkies: {}\n",
                 session.cloudiness > 0.6 ? "Overcast" : "Partly Cloudy");
  fmt::format_to(w, " TrackSurfaceTemp: {:.2f} C\n TrackAirTemp: {:.2f} C\n", session.track_c,
                 session.ambient_c);
  fmt::format_to(w,
                 " TrackAirPressure: 29.50 Hg\n TrackWindVel: {:.2f} m/s\n"
                 " TrackWindDir: 1.20 rad\n TrackRelativeHumidity: 55 %\n TrackFogLevel: 0 %\n"
                 " TrackPrecipitation: {:.0f} %\n",
                 session.wind_speed, session.rain * 100);
  fmt::format_to(w, " SeriesID: {}\n SeasonID: {}\n SessionID: {}\n SubSessionID: {}\n",
                 options.official ? 231 : 0, options.official ? 4712 : 0,
                 sub_session > 0 ? sub_session + 110000000 : 0, sub_session);
  fmt::format_to(w,
                 " LeagueID: 0\n Official: {}\n RaceWeek: {}\n EventType: Race\n"
                 " Category: Road\n SimMode: full\n TeamRacing: 0\n MinDrivers: 0\n"
                 " MaxDrivers: {}\n NumCarClasses: 3\n NumCarTypes: 9\n",
                 options.official ? 1 : 0, options.official ? 3 : 0, entrants.size() + 1);
  fmt::format_to(w, " BuildType: Release\n BuildTarget: Members\n BuildVersion: {}\n",
                 options.build_version);
  fmt::format_to(w,
                 " WeekendOptions:\n  NumStarters: {}\n  StartingGrid: 2x2 inline pole on left\n"
                 "  QualifyScoring: best lap\n  CourseCautions: full\n  StandingStart: 1\n"
                 "  ShortParadeLap: 0\n  Restarts: double file lapped cars behind\n"
                 "  WeatherType: Realistic\n  Skies: Partly Cloudy\n  WindDirection: N\n"
                 "  WindSpeed: {:.2f} km/h\n  WeatherTemp: {:.2f} C\n  RelativeHumidity: 55 %\n"
                 "  FogLevel: 0 %\n  TimeOfDay: 2:00 pm\n  Date: 2024-03-01\n"
                 "  EarthRotationSpeedupFactor: 1\n  Unofficial: {}\n  CommercialMode: consumer\n"
                 "  NightMode: variable\n  IsFixedSetup: 0\n  StrictLapsChecking: default\n"
                 "  HasOpenRegistration: 0\n  HardcoreLevel: 1\n  NumJokerLaps: 0\n"
                 "  IncidentLimit: unlimited\n  FastRepairsLimit: unlimited\n"
                 "  GreenWhiteCheckeredLimit: 0\n",
                 entrants.size(), session.wind_speed * 3.6, session.ambient_c,
                 options.official ? 0 : 1);

  fmt::format_to(w, "\nSessionInfo:\n Sessions:\n");
  struct Listed {
    const char* laps;
    double time;
    const char* type;
    const char* name;
  };
  // race_laps must outlive the sessions array, which keeps only a pointer to its characters.
  const std::string race_laps = std::to_string(session.laps);
  const std::array<Listed, 3> sessions{{{"unlimited", 600, "Practice", "PRACTICE"},
                                        {"2", 600, "Lone Qualify", "QUALIFY"},
                                        {race_laps.c_str(), session.end_time, "Race", "RACE"}}};
  for (std::size_t n = 0; n < sessions.size(); ++n) {
    // Only the last listed session, the race, is current. Earlier ones report -1 laps complete and
    // are marked official.
    const bool current = n + 1 == sessions.size();
    fmt::format_to(w,
                   " - SessionNum: {}\n   SessionLaps: {}\n   SessionTime: {:.4f} sec\n"
                   "   SessionNumLapsToAvg: 0\n   SessionType: {}\n"
                   "   SessionTrackRubberState: moderate usage\n   SessionName: {}\n"
                   "   SessionSkipped: 0\n   SessionRunGroupsUsed: 0\n"
                   "   ResultsNumCautionFlags: 0\n   ResultsNumCautionLaps: 0\n"
                   "   ResultsNumLeadChanges: 0\n   ResultsLapsComplete: {}\n"
                   "   ResultsOfficial: {}\n",
                   n, sessions[n].laps, sessions[n].time, sessions[n].type, sessions[n].name,
                   current ? session.leader_laps : -1,
                   current && session.phase != Phase::kOver ? 0 : 1);
  }

  fmt::format_to(w, "\nDriverInfo:\n DriverCarIdx: {}\n DriverUserID: {}\n PaceCarIdx: 0\n",
                 CarIdx(options.player), player.user_id);
  fmt::format_to(w,
                 " DriverCarIdleRPM: {:.3f}\n DriverCarRedLine: {:.3f}\n"
                 " DriverCarEngCylinderCount: 6\n DriverCarFuelKgPerLtr: 0.750\n"
                 " DriverCarFuelMaxLtr: {:.3f}\n DriverCarMaxFuelPct: 1.000\n"
                 " DriverCarGearNumForward: {}\n DriverCarGearNeutral: 1\n"
                 " DriverCarGearReverse: 1\n DriverCarSLFirstRPM: {:.3f}\n"
                 " DriverCarSLShiftRPM: {:.3f}\n DriverCarSLLastRPM: {:.3f}\n"
                 " DriverCarSLBlinkRPM: {:.3f}\n DriverCarVersion: 2024.02.28.01\n"
                 " DriverPitTrkPct: {:.6f}\n DriverCarEstLapTime: {:.4f}\n",
                 player.idle_rpm, player.max_rpm, player.fuel_capacity, player.max_gears,
                 player.max_rpm * 0.8, player.max_rpm * 0.93, player.max_rpm * 0.97,
                 player.max_rpm * 0.99, track.PitEntry() / track.Length(), lap_estimate);
  fmt::format_to(w,
                 " DriverSetupName: baseline.sto\n DriverSetupIsModified: 0\n"
                 " DriverSetupLoadTypeName: baseline\n DriverSetupPassedTech: 1\n"
                 " DriverIncidentCount: {}\n Drivers:\n",
                 incidents[static_cast<std::size_t>(options.player)]);
  // The pace car leads the list, as in iRacing races; its empty texts are iRacing's too.
  fmt::format_to(w,
                 " - CarIdx: 0\n   UserName: Pace Car\n   AbbrevName: \n   Initials: \n"
                 "   UserID: -1\n   TeamID: 0\n   TeamName: Pace Car\n   CarNumber: \"0\"\n"
                 "   CarNumberRaw: 0\n   CarPath: safety pcporsche911cup\n   CarClassID: 11\n"
                 "   CarID: 143\n   CarIsPaceCar: 1\n   CarIsAI: 0\n   CarIsElectric: 0\n"
                 "   CarScreenName: safety pcporsche911cup\n   CarScreenNameShort: Safety Car\n"
                 "   CarClassShortName: \n   CarClassRelSpeed: 0\n   CarClassLicenseLevel: 0\n"
                 "   CarClassEstLapTime: {:.4f}\n   IRating: 0\n   LicLevel: 1\n"
                 "   LicSubLevel: 1\n   LicString: R 0.01\n   IsSpectator: 0\n"
                 "   ClubName: None\n   DivisionName: None\n   CurDriverIncidentCount: 0\n"
                 "   TeamIncidentCount: 0\n",
                 track.ReferenceLapTime() * 1.3);
  for (const Entrant& e : entrants) {
    // Seeding from the race seed and the entrant id makes each driver's rating and licence the
    // same on every call. Otherwise the text would differ on every call and be rewritten on every
    // check.
    Rng rng(race.Options().seed * 31 + static_cast<std::uint64_t>(e.id));
    const ClassIds ids = kClassIds[static_cast<std::size_t>(e.class_index) % kClassIds.size()];
    const int irating = 1200 + static_cast<int>(rng.Below(3300));
    const int lic_level = 13 + static_cast<int>(rng.Below(8));
    const int sub_level = 250 + static_cast<int>(rng.Below(249));
    // Licence levels from 13 upward map two levels per letter, capped at the fourth. For example,
    // level 18 gives (18 - 13) / 2 = 2, which is 'B', and 20 or above gives 'A'.
    const char lic_class = "DCBA"[std::min(3, (lic_level - 13) / 2)];
    const int incidents_now = incidents[static_cast<std::size_t>(e.id)];
    fmt::format_to(w, " - CarIdx: {}\n   UserName: {}\n   AbbrevName: {}, {}\n   Initials: {}\n",
                   CarIdx(e.id), e.name, e.last_name, e.first_name.substr(0, 1), e.initials);
    fmt::format_to(w, "   UserID: {}\n   TeamID: 0\n   TeamName: {}\n", e.user_id, e.name);
    fmt::format_to(w, "   CarNumber: \"{}\"\n   CarNumberRaw: {}\n   CarPath: {}\n", e.number,
                   e.number, e.model);
    fmt::format_to(w,
                   "   CarClassID: {}\n   CarID: {}\n   CarIsPaceCar: 0\n   CarIsAI: 0\n"
                   "   CarIsElectric: 0\n   CarScreenName: {}\n   CarScreenNameShort: {}\n"
                   "   CarClassShortName: {}\n   CarClassRelSpeed: {}\n"
                   "   CarClassLicenseLevel: 0\n   CarClassEstLapTime: {:.4f}\n",
                   ids.class_id, 100 + (e.model.size() * 7) % 90, e.vehicle, e.vehicle, e.car_class,
                   ids.rel_speed, track.ReferenceLapTime() / e.pace);
    fmt::format_to(w,
                   "   IRating: {}\n   LicLevel: {}\n   LicSubLevel: {}\n   LicString: {} {:.2f}\n"
                   "   IsSpectator: 0\n   ClubName: Simland\n   DivisionName: Division 2\n"
                   "   CurDriverIncidentCount: {}\n   TeamIncidentCount: {}\n",
                   irating, lic_level, sub_level, lic_class, sub_level / 100.0, incidents_now,
                   incidents_now);
  }

  fmt::format_to(w, "\nSplitTimeInfo:\n Sectors:\n");
  // Three sectors start at 0 and at the ends of the first two sectors, each as a fraction of the
  // lap length.
  const std::array<double, 3> starts{0.0, track.SectorEnd(0) / track.Length(),
                                     track.SectorEnd(1) / track.Length()};
  for (std::size_t k = 0; k < starts.size(); ++k) {
    fmt::format_to(w, " - SectorNum: {}\n   SectorStartPct: {:.6f}\n", k, starts[k]);
  }
  // The document closes with the YAML end marker.
  fmt::format_to(w, "\n...\n");
  return out;
}

}  // namespace stintra::simfeed
