#include "proc_io.h"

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
  if (!seen) return std::nullopt;
  return out;
}

}  // namespace stintra::bench
