#include "proc_stats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace stintra::e2e {

std::optional<ProcStats> ReadProcStats(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statFile(dir + "/stat");
  std::string stat{std::istreambuf_iterator<char>(statFile), {}};
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  ProcStats out;
  // utime and stime are the 14th and 15th fields; the stream starts at the 3rd.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) out.cpuSeconds += std::stod(field);
  }
  out.cpuSeconds /= static_cast<double>(::sysconf(_SC_CLK_TCK));

  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    words >> key >> value;
    if (key == "VmRSS:") out.rssKb = value;
    if (key == "VmHWM:") out.peakRssKb = value;
    if (key == "Threads:") out.threads = static_cast<int>(value);
  }
  return out;
}

}  // namespace stintra::e2e
