// The lap spool at a full field's finish, when every car's lap closes within a few seconds:
// each lap appended with a flush of its own (as the session thread once did) against the laps
// waiting together in one append and one flush, and what handing a lap to the writer costs the
// thread that produced it. The spool lives on the machine's disk (the temporary folder), so the
// flushes are real.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "ingest/lap_spool.h"
#include "ingest/lap_writer.h"

namespace stintra::ingest {
namespace {

namespace fs = std::filesystem;

LapFrameRef Lap(std::uint64_t driver, int number) {
  auto frame = std::make_shared<v1::LapFrame>();
  frame->set_driver_id(driver);
  frame->set_driver_name("Driver " + std::to_string(driver));
  frame->set_vehicle_name("Oreca 07 Gibson #" + std::to_string(driver));
  frame->set_track_name("Circuit de la Sarthe");
  frame->set_lap_number(number);
  frame->set_lap_time_ms(205'000 + static_cast<std::uint32_t>(driver) * 17);
  return frame;
}

// A folder for one benchmark's spool, emptied between rounds and removed with it.
class SpoolFolder {
 public:
  SpoolFolder()
      : dir_(fs::temp_directory_path() / ("stintra-spool-bench-" + std::to_string(::getpid()))) {
    Empty();
  }
  ~SpoolFolder() { fs::remove_all(dir_); }
  void Empty() const {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::shared_ptr<LapSpool> Open() const {
    return std::shared_ptr<LapSpool>(LapSpool::Open(dir_.string(), "Bench").value());
  }

 private:
  fs::path dir_;
};

std::vector<LapFrameRef> Finish(std::int64_t cars) {
  std::vector<LapFrameRef> laps;
  for (std::int64_t car = 1; car <= cars; ++car)
    laps.push_back(Lap(static_cast<std::uint64_t>(car), 1));
  return laps;
}

// range(0) cars finish; range(1) 0: a flush per lap, 1: the finish's laps in one flush.
void BM_SpoolFinish(benchmark::State& state) {
  const auto laps = Finish(state.range(0));
  const bool together = state.range(1) != 0;
  const SpoolFolder folder;
  std::shared_ptr<LapSpool> spool;
  std::uint64_t flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    spool = nullptr;
    folder.Empty();
    spool = folder.Open();
    state.ResumeTiming();
    if (together) {
      benchmark::DoNotOptimize(spool->AppendAll(laps));
    } else {
      for (const auto& lap : laps)
        benchmark::DoNotOptimize(spool->Append(*lap));
    }
    flushes += spool->Flushes();
  }
  const auto handed = static_cast<double>(state.iterations() * state.range(0));
  state.counters["flushes_per_lap"] = static_cast<double>(flushes) / handed;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpoolFinish)
    ->ArgsProduct({{32, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the thread that closes a lap pays to hand it on: the writer flushes behind it.
void BM_LapWriterHandOver(benchmark::State& state) {
  const SpoolFolder folder;
  auto spool = folder.Open();
  const auto laps = Finish(128);
  std::mutex mu;
  std::condition_variable passed;
  std::size_t received = 0;
  LapWriter writer([&](std::vector<SpooledLap> done) {
    std::lock_guard lock(mu);
    received += done.size();
    passed.notify_all();
  });
  std::size_t handed = 0;
  for (auto _ : state) {
    writer.Keep(spool, laps[handed++ % laps.size()]);
  }
  std::unique_lock lock(mu);
  passed.wait(lock, [&] { return received == handed; });
  state.counters["flushes_per_lap"] =
      static_cast<double>(spool->Flushes()) / static_cast<double>(handed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LapWriterHandOver)->Iterations(2560)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace stintra::ingest
