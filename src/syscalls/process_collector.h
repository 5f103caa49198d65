#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "syscalls/process_list.h"

namespace stintra::syscalls {

// Gathers, from a walk over the system's process list, the IDs of the processes whose
// executable name is one of the wanted names (exact, case-sensitive comparison).
class ProcessCollector {
 public:
  explicit ProcessCollector(const std::vector<std::string>& names) : names_(names) {}

  // Called for each listed process, in the system's order.
  void Add(std::string_view exe_name, std::uint32_t pid);

  ProcessesByName Take() { return std::move(found_); }

 private:
  const std::vector<std::string>& names_;
  ProcessesByName found_;
};

}  // namespace stintra::syscalls
