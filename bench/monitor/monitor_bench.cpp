#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "monitor/lap_frame_emitter.h"
#include "monitor/listener.h"
#include "monitor/monitor.h"
#include "monitor/status_tracker.h"

namespace stintra::monitor {
namespace {

constexpr int kTableSize = 1000;

// A connector whose streams open and stay silent.
class QuietConnector final : public connectors::Connector {
 public:
  base::Result<connectors::TelemetryStream> ListenTelemetry(const base::Context&) override {
    return std::make_shared<base::Channel<connectors::TelemetryBatch>>();
  }
  base::Result<connectors::SessionStream> ListenSession(const base::Context&) override {
    return std::make_shared<base::Channel<model::Session>>();
  }
};

std::shared_ptr<connectors::Connector> NewQuietConnector(Game, std::uint32_t) {
  return std::make_shared<QuietConnector>();
}

// A machine with a thousand processes, three of them simulators, listed the way the system's
// enumeration does it: one pass over every process, keeping those with a wanted name.
struct ProcessEntry {
  std::string name;
  std::uint32_t pid;
};

std::vector<ProcessEntry> ThousandProcesses() {
  std::vector<ProcessEntry> table;
  for (int i = 0; i < kTableSize - 3; ++i) {
    table.push_back(
        {"worker-" + std::to_string(i % 97) + ".exe", static_cast<std::uint32_t>(1000 + i)});
  }
  table.push_back({"acs.exe", 7});
  table.push_back({"iRacingSim64DX11.exe", 8});
  table.push_back({"rFactor2 Dedicated.exe", 9});
  return table;
}

base::Result<syscalls::ProcessesByName> ListFrom(const std::vector<ProcessEntry>& table,
                                                 const std::vector<std::string>& names) {
  syscalls::ProcessesByName found;
  for (const auto& p : table) {
    for (const auto& n : names) {
      if (p.name == n) found[n].push_back(p.pid);
    }
  }
  return found;
}

// Steady state: every simulator is registered already, so the pass only compares.
void BM_DiscoveryPassFakeTable(benchmark::State& state) {
  const auto table = ThousandProcesses();
  Monitor monitor(
      {.clock = &base::SystemClock(),
       .listProcesses =
           [&](const std::vector<std::string>& names) { return ListFrom(table, names); },
       .newConnector = NewQuietConnector});
  if (!monitor.DiscoverInstances(base::Context::Background())) state.SkipWithError("pass failed");
  for (auto _ : state) {
    auto pass = monitor.DiscoverInstances(base::Context::Background());
    benchmark::DoNotOptimize(pass);
  }
  state.counters["processes"] = kTableSize;
  state.counters["instances"] = static_cast<double>(monitor.GetInstances().size());
}
BENCHMARK(BM_DiscoveryPassFakeTable)->Unit(benchmark::kMicrosecond);

int RunningProcesses() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') ++count;
  }
  return count;
}

// Idle children that bring the machine's process table up to `total`; killed on destruction.
class ProcessPadding {
 public:
  explicit ProcessPadding(int total) {
    for (int n = RunningProcesses(); n < total; ++n) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
          ::pause();
      }
      if (pid < 0) break;
      children_.push_back(pid);
    }
  }
  ~ProcessPadding() {
    for (pid_t pid : children_)
      ::kill(pid, SIGKILL);
    for (pid_t pid : children_)
      ::waitpid(pid, nullptr, 0);
  }
  ProcessPadding(const ProcessPadding&) = delete;
  ProcessPadding& operator=(const ProcessPadding&) = delete;

 private:
  std::vector<pid_t> children_;
};

// The system's own enumeration (/proc), over this machine as it is (arg 0) or padded to a
// thousand processes (arg 1).
void BM_DiscoveryPassRealProcessList(benchmark::State& state) {
  std::unique_ptr<ProcessPadding> padding;
  if (state.range(0) != 0) padding = std::make_unique<ProcessPadding>(kTableSize);
  Monitor monitor({.clock = &base::SystemClock(), .newConnector = NewQuietConnector});
  for (auto _ : state) {
    auto pass = monitor.DiscoverInstances(base::Context::Background());
    if (!pass) {
      state.SkipWithError(pass.error().Message().c_str());
      break;
    }
  }
  state.counters["processes"] = RunningProcesses();
}
BENCHMARK(BM_DiscoveryPassRealProcessList)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

class CountingHandler final : public DataHandler {
 public:
  void HandleSession(const model::Session&) override {}
  void HandleTelemetry(const model::Telemetry& t) override {
    benchmark::DoNotOptimize(t.DriverID);
    records.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::int64_t> records{0};
};

class StreamConnector final : public connectors::Connector {
 public:
  explicit StreamConnector(connectors::TelemetryStream t) : t_(std::move(t)) {}
  base::Result<connectors::TelemetryStream> ListenTelemetry(const base::Context&) override {
    return t_;
  }
  base::Result<connectors::SessionStream> ListenSession(const base::Context&) override {
    return std::make_shared<base::Channel<model::Session>>();
  }

 private:
  connectors::TelemetryStream t_;
};

connectors::TelemetryBatch Batch(std::size_t size) {
  connectors::TelemetryBatch batch(size);
  for (std::size_t i = 0; i < size; ++i) {
    batch[i].DriverID = i;
    batch[i].VehicleName = "Oreca 07 Gibson LMP2";
    batch[i].SourceID = "rf2:1";
  }
  return batch;
}

// The same hand-over without a listener: a bare thread takes each batch and drops it. What
// BM_ListenerFanOut costs above this is the listener's own work per record.
void BM_HandOverBaseline(benchmark::State& state) {
  const auto batch = Batch(static_cast<std::size_t>(state.range(0)));
  base::Channel<connectors::TelemetryBatch> telemetry;
  std::int64_t records = 0;
  std::thread consumer([&] {
    while (auto b = telemetry.Recv(base::Context::Background())) {
      records += static_cast<std::int64_t>(b->size());
    }
  });
  for (auto _ : state)
    telemetry.Send(base::Context::Background(), batch);
  telemetry.Close();
  consumer.join();
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_HandOverBaseline)
    ->Arg(1)
    ->Arg(128)
    ->ArgName("batch")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// One telemetry stream through a listener: batches of range(0) records, handed to a status
// handler and range(1) further handlers, as the runtime's lists are. CPU time of the whole
// process, both threads.
void BM_ListenerFanOut(benchmark::State& state) {
  const auto batch = Batch(static_cast<std::size_t>(state.range(0)));
  auto telemetry = std::make_shared<base::Channel<connectors::TelemetryBatch>>();
  auto instance = std::make_shared<Instance>(
      Instance{.ID = "rf2:1",
               .PID = 1,
               .Game = Game::kRF2,
               .Connector = std::make_shared<StreamConnector>(telemetry)});
  auto tracker = std::make_shared<StatusTracker>();
  tracker->Add(*instance);
  std::vector<std::shared_ptr<DataHandler>> handlers{
      std::make_shared<StatusHandler>(tracker, instance->SourceID())};
  auto last = std::make_shared<CountingHandler>();
  for (int i = 1; i < state.range(1); ++i)
    handlers.push_back(std::make_shared<CountingHandler>());
  handlers.push_back(last);
  ConnectorListener listener(instance, handlers, base::SystemClock());
  (void)listener.Run(base::Context::Background());
  for (auto _ : state) {
    if (!telemetry->Send(base::Context::Background(), batch)) state.SkipWithError("send");
  }
  listener.Close();
  state.SetItemsProcessed(last->records.load());
}
BENCHMARK(BM_ListenerFanOut)
    ->ArgsProduct({{1, 128}, {1, 3}})
    ->ArgNames({"batch", "handlers"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

class NullSender final : public Sender {
 public:
  void SendSession(const model::Session&) override {}
  void SendTelemetry(const model::Telemetry&) override {}
  void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame>) override { ++frames; }
  void SetConnector(std::string_view) override {}
  int frames = 0;
};

// A session of 128 drivers: unchanged counts (the common case), or every driver closing a lap.
void BM_LapFrameEmitter(benchmark::State& state) {
  auto sender = std::make_shared<NullSender>();
  LapFrameEmitter emitter(sender, base::SystemClock());
  model::Session session;
  session.ServerName = "Stintra Endurance League - Round 4";
  session.TrackName = "Circuit de Spa-Francorchamps";
  session.Drivers.resize(128);
  for (std::size_t i = 0; i < session.Drivers.size(); ++i) {
    auto& d = session.Drivers[i];
    d.ID = static_cast<std::int32_t>(i);
    d.Name = "Driver " + std::to_string(i);
    d.TotalLaps = 10;
    d.LastLapTime = 137.25;
    d.LastSector1 = 40.5;
    d.LastSector2 = 95.0;
  }
  emitter.HandleSession(session);
  const bool closing = state.range(0) != 0;
  for (auto _ : state) {
    if (closing) {
      for (auto& d : session.Drivers)
        ++d.TotalLaps;
    }
    emitter.HandleSession(session);
  }
  state.counters["frames"] = sender->frames;
}
BENCHMARK(BM_LapFrameEmitter)->Arg(0)->Arg(1)->ArgName("closing")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace stintra::monitor
