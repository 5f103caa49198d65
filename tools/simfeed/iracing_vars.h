#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "simfeed/iracing_layout.h"

namespace stintra::simfeed::iracing {

struct VarEntry {
  std::string name;
  VarType type;
  int count;
  std::string_view unit;
  std::string_view desc;
};

// The telemetry variables this emulator publishes, in table order.
std::vector<VarEntry> Variables();

}  // namespace stintra::simfeed::iracing
