// A telemetry stream whose server reads its connection but not the stream: the stream's HTTP/2
// window fills while the socket stays writable. The client's I/O thread must wait for the window
// rather than turn at full speed: the figure is the process's CPU time per second of waiting.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "connect/client.h"
#include "connect/testing/dev_server.h"
#include "connect/testing/incompressible.h"

namespace stintra::connect {
namespace {

constexpr char kKey[] = "bench-key";
constexpr char kTelemetry[] = "/stintra.ingest.v1.TelemetryService/StreamTelemetry";

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_StreamWaitingForItsWindow(benchmark::State& state) {
  std::string why;
  auto server = testing::DevServer::Start({"--api-key", kKey}, &why);
  if (!server) {
    state.SkipWithError(("dev server: " + why).c_str());
    return;
  }
  ClientOptions options;
  options.cleartext = true;
  options.max_queued_send_bytes = std::size_t{256} << 10;
  auto client = Client::New(options);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  const std::string noise = testing::IncompressibleMessage(options.max_queued_send_bytes - 8);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    auto stream = (*client)->NewClientStream(base::Context::Background(),
                                             "http://" + server->Endpoint() + kTelemetry);
    stream->RequestHeader().emplace_back("Authorization", std::string("Apikey ") + kKey);
    (void)stream->Send("");
    (void)server->Control("/control/hold-reading?ms=1500");
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // Far more than a stream window and the queue: the sends wait until the server reads again.
    for (int i = 0; i < 8; ++i) {
      (void)stream->Send(noise);
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCpuSeconds() - cpuBefore;
    (void)stream->CloseAndReceive();
  }
  state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
  state.counters["wall_s"] = wall;
}
BENCHMARK(BM_StreamWaitingForItsWindow)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stintra::connect
