#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stintra::simfeed {

// One car of the field with its driver, as the session lists it.
struct Entrant {
  int id = 0;  // slot index, 0-based
  std::string first_name;
  std::string last_name;
  std::string name;  // "first last"
  std::string initials;
  int number = 0;
  std::string vehicle;  // display name of the car
  std::string model;    // simulator-style model identifier ("falcon_296_gt3")
  std::string skin;
  std::string car_class;
  int class_index = 0;
  std::uint32_t user_id = 0;  // member number
  std::string guid;           // 17-digit account id
  std::string team;
  int grid_slot = 0;  // 0 = pole

  // Car constants.
  double pace = 1.0;  // speed factor against the reference car
  double top_speed = 85.0;
  int max_gears = 6;
  double max_rpm = 8500;
  double idle_rpm = 1200;
  double fuel_capacity = 100;  // litres
  double fuel_per_km = 0.9;    // litres at full throttle
};

// A deterministic field of `cars` entrants across three classes. With `unicode_names` some
// drivers get names with letters outside ASCII.
std::vector<Entrant> MakeRoster(int cars, std::uint64_t seed, bool unicode_names);

}  // namespace stintra::simfeed
