#include "syscalls/process_collector.h"

#include <algorithm>

namespace stintra::syscalls {

void ProcessCollector::Add(std::string_view exe_name, std::uint32_t pid) {
  if (std::find(names_.begin(), names_.end(), exe_name) == names_.end()) return;
  auto it = found_.find(exe_name);
  if (it == found_.end())
    it = found_.emplace(std::string(exe_name), std::vector<std::uint32_t>{}).first;
  it->second.push_back(pid);
}

}  // namespace stintra::syscalls
