/*
 * Builds a reproducible field of entrants from one seed: a single Rng is consumed in a fixed order
 * to shuffle name pairs and car numbers, to pick each car's vehicle and ids, and finally to order
 * the grid. Classes are assigned by slot position, and the per-car constants are copied from the
 * class profile, with only pace jittered. Because every draw happens in the same sequence, the
 * same `cars`, seed and flag always give the same roster.
 */
#include "simfeed/roster.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <numeric>
#include <string_view>
#include <utility>

#include "simfeed/rng.h"

namespace stintra::simfeed {
namespace {

struct ClassProfile {
  std::string_view name;
  std::array<std::string_view, 3> vehicles;
  double pace;
  double top_speed;
  int max_gears;
  double max_rpm;
  double fuel_capacity;
  double fuel_per_km;
};

// Ordered fastest first; the class index doubles as the grid ordering key and as the idle-rpm
// step.
constexpr std::array<ClassProfile, 3> kClasses{{
    {"Hypercar", {"Vanta H-01 Hybrid", "Corsair LMH", "Helion 9X8"}, 1.0, 90, 7, 9000, 90, 1.1},
    {"LMP2", {"Oreon 07 Gibson", "Ligra P217", "Oreon 07 Evo"}, 0.975, 87, 6, 8600, 75, 0.95},
    {"GT3",
     {"Falcon 296 GT3", "Marlin 911 GT3 R", "Verde Huracan GT3"},
     0.93,
     80,
     6,
     8200,
     120,
     0.85},
}};

constexpr std::array<std::string_view, 40> kFirstNames{
    "Ann",  "Ben",    "Carla",  "Dmitri", "Elena", "Felix", "Greta", "Hugo",   "Ines",  "Jonas",
    "Kai",  "Lena",   "Marco",  "Nadia",  "Oscar", "Priya", "Quinn", "Rafael", "Sara",  "Tomas",
    "Uma",  "Victor", "Wanda",  "Xavier", "Yara",  "Zack",  "Aiko",  "Bruno",  "Chloe", "Diego",
    "Emma", "Finn",   "Gianni", "Hana",   "Ivan",  "Julia", "Kenji", "Lucia",  "Mateo", "Noor"};
constexpr std::array<std::string_view, 40> kLastNames{
    "Lee",     "Novak",    "Rossi",  "Berg",    "Moreau", "Okafor",  "Silva",  "Kowalski",
    "Tanaka",  "Fischer",  "Haddad", "Larsen",  "Duarte", "Ivanova", "Walsh",  "Costa",
    "Meyer",   "Nakamura", "Petrov", "Quinlan", "Romano", "Santos",  "Thorne", "Umarov",
    "Vidal",   "Weber",    "Young",  "Zimmer",  "Abbott", "Brandt",  "Castro", "Dalton",
    "Eriksen", "Ferrari",  "Garcia", "Holm",    "Ibarra", "Jansen",  "Kaur",   "Lindqvist"};
// Latin-1 letters only, so every simulator encoding can carry them.
constexpr std::array<std::string_view, 8> kUnicodeFirstNames{
    "J\u00fcrgen", "Zo\u00eb",   "S\u00f8ren",    "Jos\u00e9",
    "Bj\u00f8rn",  "Ren\u00e9e", "Fran\u00e7ois", "In\u00eas"};

// Lower-cases letters and digits and turns each run of other bytes into a single underscore, never
// a leading one; "Vanta H-01 Hybrid" becomes "vanta_h_01_hybrid". Bytes outside ASCII are not
// alphanumeric here, so they become underscores too.
std::string ModelId(std::string_view vehicle) {
  std::string id;
  for (char c : vehicle) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!id.empty() && id.back() != '_') {
      id.push_back('_');
    }
  }
  return id;
}

}  // namespace

std::vector<Entrant> MakeRoster(int cars, std::uint64_t seed, bool unicode_names) {
  Rng rng(seed ^ 0x726F73746572);  // "roster"
  // A negative count yields an empty roster.
  const auto n = static_cast<std::size_t>(std::max(cars, 0));

  // Each index encodes one of the 40 x 40 = 1600 first/last pairs (index / 40 picks the first
  // name, index % 40 the last), so shuffling the indices gives distinct full names.
  std::vector<std::size_t> names(kFirstNames.size() * kLastNames.size());
  std::iota(names.begin(), names.end(), 0);
  // Fisher-Yates shuffle: each position swaps with a uniformly chosen earlier or equal one.
  for (std::size_t i = names.size(); i > 1; --i) {
    std::swap(names[i - 1], names[rng.Below(i)]);
  }

  // Numbers 1..99 normally, or 1..999 once there are more than 90 cars; for 91 cars there are 999
  // candidates.
  const int number_range = n > 90 ? 999 : 99;
  std::vector<int> numbers(static_cast<std::size_t>(number_range));
  std::iota(numbers.begin(), numbers.end(), 1);
  for (std::size_t i = numbers.size(); i > 1; --i) {
    std::swap(numbers[i - 1], numbers[rng.Below(i)]);
  }

  std::vector<Entrant> roster(n);
  for (std::size_t i = 0; i < n; ++i) {
    Entrant& e = roster[i];
    e.id = static_cast<int>(i);
    e.first_name = std::string(kFirstNames[names[i] / kLastNames.size()]);
    e.last_name = std::string(kLastNames[names[i] % kLastNames.size()]);
    // Drivers 1, 4, 7 and so on get a Latin-1 first name, cycling through the eight. All of those
    // start with an ASCII letter, so the one-byte initial below stays valid UTF-8.
    if (unicode_names && i % 3 == 1) {
      e.first_name = std::string(kUnicodeFirstNames[(i / 3) % kUnicodeFirstNames.size()]);
    }
    e.name = e.first_name + " " + e.last_name;
    e.initials = e.first_name.substr(0, 1) + e.last_name.substr(0, 1);
    e.number = numbers[i % numbers.size()];

    // A quarter prototypes, a quarter LMP2, the rest GT3; a single car is a prototype.
    const std::size_t cls = n <= 1 ? 0 : (i * 4 < n ? 0 : (i * 2 < n ? 1 : 2));
    const ClassProfile& profile = kClasses[cls];
    e.class_index = static_cast<int>(cls);
    e.car_class = std::string(profile.name);
    e.vehicle = std::string(profile.vehicles[rng.Below(profile.vehicles.size())]);
    e.model = ModelId(e.vehicle);
    e.skin = fmt::format("{:02}_{}", e.number, ModelId(e.last_name));
    e.team = fmt::format("{} Racing", e.last_name);
    // User ids fall in 100000..999999.
    e.user_id = static_cast<std::uint32_t>(100000 + rng.Below(900000));
    // The random part is zero-padded to ten digits, so the id always has 17 digits.
    e.guid = fmt::format("7656119{:010}", rng.Below(10000000000ULL));
    // Each car is between 0 and 1.5 % slower than its class pace.
    e.pace = profile.pace * rng.Range(0.985, 1.0);
    e.top_speed = profile.top_speed;
    e.max_gears = profile.max_gears;
    e.max_rpm = profile.max_rpm;
    // Idle rpm is 1100, 1200 or 1300 by class.
    e.idle_rpm = 1100 + 100 * static_cast<double>(cls);
    e.fuel_capacity = profile.fuel_capacity;
    e.fuel_per_km = profile.fuel_per_km;
  }
  // Grid: classes in order of speed, shuffled within each class.
  std::vector<std::pair<double, std::size_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Uniform is below 1, so a key stays inside [class, class + 1): classes never mix, and cars
    // within a class are ordered at random. Sorting ascending puts the fastest class at the front.
    order[i] = {roster[i].class_index + rng.Uniform(), i};
  }
  std::sort(order.begin(), order.end());
  for (std::size_t slot = 0; slot < n; ++slot) {
    roster[order[slot].second].grid_slot = static_cast<int>(slot);
  }
  return roster;
}

}  // namespace stintra::simfeed
