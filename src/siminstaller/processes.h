#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "siminstaller/sim.h"
#include "syscalls/process_list.h"

namespace stintra::siminstaller {

struct RunningProcess {
  std::string Name;  // executable name as the process list gives it
  std::uint32_t PID = 0;
  std::string Exe;  // full path of the process image
};

// The machine's processes: the operating system's list for the application, a fixed table for
// tests. Implementations are safe to call from several threads at once.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual base::Result<syscalls::ProcessesByName> ByName(const std::vector<std::string>& names) = 0;
  virtual base::Result<std::string> ImagePath(std::uint32_t pid) = 0;
};

// The operating system's process list and image paths.
class SystemProcesses final : public ProcessSource {
 public:
  base::Result<syscalls::ProcessesByName> ByName(const std::vector<std::string>& names) override;
  base::Result<std::string> ImagePath(std::uint32_t pid) override;
};

// The running processes of `sim` with their image paths; processes whose image cannot be read
// are left out. None for an invalid sim. The order carries no meaning.
base::Result<std::vector<RunningProcess>> FindRunningProcesses(ProcessSource& processes,
                                                               const Sim& sim);

// True when any process runs under one of `sim`'s executable names; false for an invalid sim.
base::Result<bool> IsSimRunning(ProcessSource& processes, const Sim& sim);

}  // namespace stintra::siminstaller
