#pragma once

#include <string>
#include <string_view>

namespace stintra::convert {

// A class as the live table groups and shows it.
struct LiveVehicleClass {
  std::string key;      // lower case, Unicode letters and digits, single dashes between runs
  std::string display;  // the class text without surrounding white space

  friend bool operator==(const LiveVehicleClass&, const LiveVehicleClass&) = default;
};

// True for Unicode letters (Lu, Ll, Lt, Lm, Lo) and decimal digits (Nd).
bool IsLetterOrDigit(char32_t c);

namespace internal {

// ("unclassified", "Unclassified") when the text has no letter or digit.
LiveVehicleClass liveTableVehicleClass(std::string_view vehicle_class);

}  // namespace internal
}  // namespace stintra::convert
