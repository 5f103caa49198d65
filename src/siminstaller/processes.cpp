#include "siminstaller/processes.h"

#include "syscalls/process_image.h"

namespace stintra::siminstaller {

base::Result<syscalls::ProcessesByName> SystemProcesses::ByName(
    const std::vector<std::string>& names) {
  return syscalls::GetProcessesByName(names);
}

base::Result<std::string> SystemProcesses::ImagePath(std::uint32_t pid) {
  return syscalls::ProcessImagePath(pid);
}

base::Result<std::vector<RunningProcess>> FindRunningProcesses(ProcessSource& processes,
                                                               const Sim& sim) {
  const std::vector<std::string> names = ExecutablesOf(sim);
  if (names.empty()) return std::vector<RunningProcess>{};
  auto found = processes.ByName(names);
  if (!found) return base::Fail(std::move(found.error()));
  std::vector<RunningProcess> running;
  for (const auto& [name, pids] : *found) {
    for (const std::uint32_t pid : pids) {
      auto exe = processes.ImagePath(pid);
      if (exe) running.push_back({name, pid, std::move(*exe)});
    }
  }
  return running;
}

base::Result<bool> IsSimRunning(ProcessSource& processes, const Sim& sim) {
  const std::vector<std::string> names = ExecutablesOf(sim);
  if (names.empty()) return false;
  auto found = processes.ByName(names);
  if (!found) return base::Fail(std::move(found.error()));
  for (const auto& entry : *found) {
    if (!entry.second.empty()) return true;
  }
  return false;
}

}  // namespace stintra::siminstaller
