/*
 * Reads kernel counters for one process as text. ReadProcIo takes the syscw and wchar pairs from
 * /proc/<pid>/io. ReadWakeUps adds both context-switch counts of each thread listed under
 * /proc/<pid>/task.
 */
#include "proc_io.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace stintra::bench {

std::optional<ProcIo> ReadProcIo(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/io");
  ProcIo out;
  bool seen = false;
  std::string key;
  for (double value = 0; file >> key >> value;) {
    if (key == "syscw:") {
      out.writeCalls = value;
      seen = true;
    }
    if (key == "wchar:") out.writtenBytes = value;
  }
  // Only syscw decides success: a file that cannot be opened, or one without that key, gives
  // nothing, while a missing wchar leaves writtenBytes at 0.
  if (!seen) return std::nullopt;
  return out;
}

std::optional<double> ReadWakeUps(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  double total = 0;
  for (const auto& task : tasks) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

}  // namespace stintra::bench
