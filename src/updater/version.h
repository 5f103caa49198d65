#pragma once

#include <string_view>

namespace stintra::updater {

// Orders two versions as semantic versions (2.0.0 precedence, build metadata ignored), the short
// forms "1" and "1.2" reading as 1.0.0 and 1.2.0. A text that is not a valid version (a leading
// "v" included) orders below every valid one and equal to every other invalid one.
// Negative, zero or positive like a three-way comparison.
int CompareVersions(std::string_view a, std::string_view b);

// True when `candidate` should replace `current`: always for a build without a version ("dev" or
// empty), otherwise exactly when `candidate` orders above `current`.
bool IsNewer(std::string_view current, std::string_view candidate);

}  // namespace stintra::updater
