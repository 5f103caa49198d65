#include <benchmark/benchmark.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "syscalls/process_list.h"

namespace {

// What the monitor asks for on every discovery tick.
const std::vector<std::string>& SimulatorNames() {
  static const std::vector<std::string> names = {"iRacingSim64DX11.exe", "iRacingSim64DX12.exe",
                                                 "rFactor2 Dedicated.exe", "acs.exe"};
  return names;
}

int RunningProcesses() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) ++count;
  }
  return count;
}

void BM_GetProcessesByName(benchmark::State& state) {
  for (auto _ : state) {
    auto found = stintra::syscalls::GetProcessesByName(SimulatorNames());
    if (!found) {
      state.SkipWithError(found.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["processes"] = RunningProcesses();
}
BENCHMARK(BM_GetProcessesByName)->Unit(benchmark::kMicrosecond);

}  // namespace
