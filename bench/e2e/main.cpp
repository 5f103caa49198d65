// e2e_bench: emulated simulators -> stintra-agent -> the dev ingest server, each scenario for a
// fixed time of real-time racing, several runs. It reports what the agent costs (CPU per second
// of racing against a process that only copies the shared memory, peak resident memory), what
// it sends (bytes per car per second on each stream, against one whole Telemetry message per
// sample) and how late motion frames arrive (from the emulator's write to the server's receipt).
//
//   e2e_bench [--runs N] [--seconds S] [--warmup S] [--only NAME,...] [--out FILE]
//   e2e_bench --copy NAME@HZ...     (the copy-only baseline process)

#include <fmt/format.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_log.h"
#include "announcement.h"
#include "child.h"
#include "connect/testing/dev_server.h"
#include "copy_baseline.h"
#include "http_get.h"
#include "latency.h"
#include "proc_stats.h"
#include "report.h"

namespace stintra::bench {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using nlohmann::json;

struct FeedPlan {
  std::string kind;  // simfeed's
  int cars = 0;
  std::uint64_t seed = 0;
};

struct Scenario {
  std::string name;
  std::string title;
  std::vector<FeedPlan> feeds;
  double cpuTargetPercent = 0;  // 0: no CPU target of its own
};

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> kAll = {
      {"iracing", "iRacing alone, 1 car, 60 Hz", {{"iracing", 1, 21}}, 1.0},
      {"rf2-64", "rFactor 2 dedicated, 64 cars, 50 Hz", {{"rf2", 64, 22}}, 0},
      {"rf2-128", "rFactor 2 dedicated, 128 cars, 50 Hz", {{"rf2", 128, 23}}, 2.0},
      {"all",
       "all four: rF2 64 + iRacing 20 + AC + AC server 16",
       {{"rf2", 64, 24}, {"iracing", 20, 25}, {"ac", 8, 26}, {"acserver", 16, 27}},
       0},
  };
  return kAll;
}

struct Options {
  int runs = 3;
  double seconds = 20;
  // The emulated race goes green ten seconds in: measure racing, not cars waiting on the grid.
  double warmup = 15;
  std::vector<std::string> only;
  std::string out = STINTRA_BENCH_RESULTS "/latest.json";
};

struct RunningFeed {
  FeedPlan plan;
  Child child;
  e2e::Announcement announced;
  std::filesystem::path stamps;
};

// The stream whose writes carry the telemetry the agent turns into motion frames.
std::string TelemetryStream(const std::string& kind) {
  if (kind == "rf2") return "telemetry";
  if (kind == "iracing") return "tick";
  if (kind == "ac") return "physics";
  return "";  // per-car UDP datagrams: not measured
}

// Telemetry samples per car per second that each source's connector reads: its poll period
// (the dedicated AC server's realtime car updates).
double SamplesPerSecond(const std::string& kind) {
  if (kind == "rf2" || kind == "ac") return 50;
  if (kind == "iracing") return 62.5;
  if (kind == "acserver") return 10;
  return 0;
}

// The copy-only baseline reads each mapping at the rate the simulator writes it.
std::vector<CopyTarget> CopyTargets(const RunningFeed& feed) {
  std::vector<CopyTarget> out;
  for (const std::string& name : feed.announced.mappings) {
    double hz = 0;
    if (feed.plan.kind == "iracing") hz = 60;
    if (feed.plan.kind == "rf2") {
      if (name.find("Telemetry") != std::string::npos) hz = 50;
      if (name.find("Scoring") != std::string::npos) hz = 5;
      if (name.find("Extended") != std::string::npos) hz = 5;
      if (name.find("Weather") != std::string::npos) hz = 1;
    }
    if (feed.plan.kind == "ac") {
      if (name.find("physics") != std::string::npos) hz = 333;
      if (name.find("graphics") != std::string::npos) hz = 60;
      if (name.find("static") != std::string::npos) hz = 1;
    }
    if (hz > 0) out.push_back({name, hz});
  }
  return out;
}

std::string SourceID(const RunningFeed& f) {
  return f.plan.kind == "acserver" ? "ac_dedicated:bench" : f.plan.kind + ":" + f.announced.pid;
}

std::optional<RunningFeed> StartFeed(const FeedPlan& plan, const std::filesystem::path& dir,
                                     std::string* why) {
  const auto stamps = dir / (plan.kind + "-stamps.txt");
  std::vector<std::string> argv{
      STINTRA_SIMFEED_PATH,      plan.kind,  "--cars",       std::to_string(plan.cars), "--seed",
      std::to_string(plan.seed), "--stamps", stamps.string()};
  if (plan.kind == "acserver") argv.insert(argv.end(), {"--port", "0"});
  RunningFeed feed{plan, Child::Start(argv, {}, dir, "simfeed-" + plan.kind), {}, stamps};
  const auto line = feed.child.FirstStdoutLine(10s);
  if (!line) {
    *why = "simfeed " + plan.kind + " announced nothing: " + feed.child.Stderr();
    return std::nullopt;
  }
  auto announced = e2e::ParseAnnouncement(*line);
  if (!announced) {
    *why = "no pid in: " + *line;
    return std::nullopt;
  }
  feed.announced = std::move(*announced);
  return feed;
}

// What is measured at the start and the end of the window.
struct Snapshot {
  std::chrono::steady_clock::time_point at;
  double wallMs = 0;
  e2e::ProcStats agent;
  e2e::ProcStats baseline;
  json status;
};

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<Snapshot> Take(const connect::testing::DevServer& server, const Child& agent,
                             const std::optional<Child>& baseline) {
  Snapshot s{std::chrono::steady_clock::now(), WallMs(), {}, {}, server.Status()};
  auto a = e2e::ReadProcStats(agent.Pid());
  if (!a || s.status.is_discarded()) return std::nullopt;
  s.agent = *a;
  if (baseline) {
    if (auto b = e2e::ReadProcStats(baseline->Pid())) s.baseline = *b;
  }
  return s;
}

double StreamBytes(const json& status, const char* kind) {
  return status["streams"][kind].value("bytes", 0.0);
}

// One run of one scenario: its figures by metric name, or why it failed.
std::optional<RunFigures> RunOnce(const Scenario& sc, const Options& opt, int run,
                                  std::string* why) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("stintra-bench-{}-{}-{}", sc.name, run, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string key = e2e::RandomKey("bench");
  auto server = connect::testing::DevServer::Start({"--api-key", key}, why);
  if (!server) return std::nullopt;

  std::vector<RunningFeed> feeds;
  for (const FeedPlan& plan : sc.feeds) {
    auto feed = StartFeed(plan, dir, why);
    if (!feed) return std::nullopt;
    feeds.push_back(std::move(*feed));
  }

  std::vector<std::string> agentArgs{
      STINTRA_AGENT_PATH, "--profile",     "dev",         "--ingest",     server->Endpoint(),
      "--no-ingest-tls",  "--status-addr", "127.0.0.1:0", "--log-format", "json"};
  std::vector<std::string> copyArgs{std::filesystem::read_symlink("/proc/self/exe"), "--copy"};
  for (const RunningFeed& f : feeds) {
    if (f.plan.kind == "acserver") {
      std::ofstream(dir / "agent.yaml") << "acsp:\n  - name: bench\n    listen_udp_port: 0\n"
                                        << "    server_address: " << f.announced.udp << "\n";
      agentArgs.insert(agentArgs.end(), {"--config", (dir / "agent.yaml").string()});
    } else {
      agentArgs.insert(agentArgs.end(), {"--pid", f.announced.pid});
    }
    for (const CopyTarget& t : CopyTargets(f)) {
      copyArgs.push_back(FormatCopyTarget(t));
    }
  }
  if (std::ranges::none_of(feeds, [](const auto& f) { return f.plan.kind != "acserver"; })) {
    agentArgs.insert(agentArgs.end(), {"--pid", std::to_string(::getpid())});
  }
  Child agent = Child::Start(agentArgs, {"STINTRA_API_KEY=" + key}, dir, "agent");
  std::optional<int> statusPort;
  if (!e2e::WaitUntil(
          [&] { return (statusPort = e2e::StatusPortFromLog(agent.Stderr())).has_value(); }, 15s)) {
    *why = "the agent did not start: " + agent.Stderr();
    return std::nullopt;
  }

  // Every source streaming under its server name.
  std::map<std::string, const RunningFeed*> feedByServer;
  const bool streaming = e2e::WaitUntil(
      [&] {
        auto answer = e2e::HttpGet(*statusPort, "/instances");
        if (!answer || answer->status != 200) return false;
        feedByServer.clear();
        for (const auto& i : json::parse(answer->body, nullptr, false)) {
          if (!i.is_object() || !i.value("streaming", false)) continue;
          for (const RunningFeed& f : feeds) {
            if (i.value("sourceID", "") == SourceID(f) && !i.value("serverName", "").empty()) {
              feedByServer[i["serverName"]] = &f;
            }
          }
        }
        return feedByServer.size() == feeds.size();
      },
      30s);
  if (!streaming) {
    *why = "not every source streamed; agent stderr:\n" + agent.Stderr();
    return std::nullopt;
  }

  std::optional<Child> baseline;
  if (copyArgs.size() > 2) baseline.emplace(Child::Start(copyArgs, {}, dir, "copy-baseline"));
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
  auto begin = Take(*server, agent, baseline);
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
  auto end = Take(*server, agent, baseline);
  const json frames = server->Get("/latency?limit=100000");
  if (!begin || !end || frames.is_discarded()) {
    *why = "the agent or the server went away; agent stderr:\n" + agent.Stderr();
    return std::nullopt;
  }
  if (baseline) baseline->Stop();
  agent.Stop();
  for (RunningFeed& f : feeds) {
    f.child.Stop();  // flushes the stamps
  }

  const double seconds = std::chrono::duration<double>(end->at - begin->at).count();
  RunFigures fig;
  fig["agentCpuPercent"] = (end->agent.cpuSeconds - begin->agent.cpuSeconds) / seconds * 100;
  if (baseline) {
    fig["baselineCpuPercent"] =
        (end->baseline.cpuSeconds - begin->baseline.cpuSeconds) / seconds * 100;
    fig["agentToBaseline"] = fig["agentCpuPercent"] / std::max(fig["baselineCpuPercent"], 0.01);
  }
  fig["peakRssMB"] = static_cast<double>(end->agent.peakRssKb) / 1024;
  fig["threads"] = end->agent.threads;

  // Cars: the drivers of the rebuilt sessions for the session and lap streams, the cars with
  // telemetry for the telemetry stream.
  double drivers = 0;
  for (const auto& [name, entry] : end->status["sessions"].items()) {
    drivers += static_cast<double>(entry["session"].value("drivers", json::array()).size());
  }
  // The naive sender: one whole Telemetry message per sample the connector reads, each the size
  // of the car's latest one.
  double telemetryCars = 0;
  double naiveBytes = 0;
  for (const auto& [name, cars] : end->status["telemetry"].items()) {
    auto feed = feedByServer.find(name);
    const double rate = feed == feedByServer.end() ? 0 : SamplesPerSecond(feed->second->plan.kind);
    for (const auto& [id, car] : cars.items()) {
      ++telemetryCars;
      if (car["fullTelemetryBytes"].is_number()) {
        naiveBytes += rate * seconds * car["fullTelemetryBytes"].get<double>();
      }
    }
  }
  auto perCar = [&](const char* kind, double cars) {
    return cars > 0 ? (StreamBytes(end->status, kind) - StreamBytes(begin->status, kind)) / cars /
                          seconds
                    : 0.0;
  };
  fig["sessionBytesPerCarSecond"] = perCar("sessionUpdates", drivers);
  fig["lapBytesPerCarSecond"] = perCar("lapFrames", drivers);
  fig["telemetryBytesPerCarSecond"] = perCar("telemetry", telemetryCars);
  const double telemetryBytes =
      StreamBytes(end->status, "telemetry") - StreamBytes(begin->status, "telemetry");
  if (telemetryBytes > 0) fig["naiveToTelemetry"] = naiveBytes / telemetryBytes;

  // Latency of the motion frames received in the window, per source with whole-field writes.
  std::map<std::string, std::vector<MotionFrameTimes>> byServer;
  for (const auto& f : frames["frames"]) {
    const double received = f.value("receivedAtMs", 0.0);
    if (received < begin->wallMs || received > end->wallMs) continue;
    byServer[f.value("serverName", "")].push_back({f.value("sampleTimeMs", 0.0), received});
  }
  std::vector<double> latencies;
  for (const auto& [serverName, list] : byServer) {
    auto feed = feedByServer.find(serverName);
    if (feed == feedByServer.end()) continue;
    const std::string stream = TelemetryStream(feed->second->plan.kind);
    if (stream.empty()) continue;
    const auto writes = ReadWriteTimes(feed->second->stamps.string(), stream);
    const auto one = WriteToReceiptMs(writes, list);
    latencies.insert(latencies.end(), one.begin(), one.end());
  }
  const Spread spread = Summarize(latencies);
  if (spread.count > 0) {
    fig["latencyP50Ms"] = spread.p50;
    fig["latencyP99Ms"] = spread.p99;
    fig["latencyMaxMs"] = spread.max;
    fig["latencyFrames"] = static_cast<double>(spread.count);
  }
  std::filesystem::remove_all(dir);
  return fig;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  const std::map<std::string, std::function<void(const std::string&)>> setters{
      {"--runs", [&](const std::string& v) { o.runs = std::atoi(v.c_str()); }},
      {"--seconds", [&](const std::string& v) { o.seconds = std::atof(v.c_str()); }},
      {"--warmup", [&](const std::string& v) { o.warmup = std::atof(v.c_str()); }},
      {"--out", [&](const std::string& v) { o.out = v; }},
      {"--only",
       [&](const std::string& v) {
         std::istringstream names(v);
         for (std::string n; std::getline(names, n, ',');) {
           o.only.push_back(n);
         }
       }},
  };
  for (int i = 1; i < argc; ++i) {
    const auto setter = setters.find(argv[i]);
    if (setter == setters.end() || i + 1 >= argc) {
      fmt::print(stderr,
                 "e2e_bench: unknown or incomplete argument {:?}\n"
                 "usage: e2e_bench [--runs N] [--seconds S] [--warmup S] [--only NAME,...] "
                 "[--out FILE]\n",
                 argv[i]);
      return std::nullopt;
    }
    setter->second(argv[++i]);
  }
  if (o.runs < 1 || !(o.seconds > 0) || o.warmup < 0) {
    fmt::print(stderr, "e2e_bench: --runs must be 1 or more and --seconds above 0\n");
    return std::nullopt;
  }
  for (const std::string& n : o.only) {
    if (std::ranges::none_of(Scenarios(), [&](const Scenario& s) { return s.name == n; })) {
      fmt::print(stderr, "e2e_bench: no scenario {:?}\n", n);
      return std::nullopt;
    }
  }
  return o;
}

int Main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--copy") {
    std::vector<CopyTarget> targets;
    for (int i = 2; i < argc; ++i) {
      CopyTarget t;
      if (!ParseCopyTarget(argv[i], &t)) {
        fmt::print(stderr, "e2e_bench --copy: expected NAME@HZ, got {:?}\n", argv[i]);
        return 2;
      }
      targets.push_back(t);
    }
    return RunCopyBaseline(targets);
  }
  auto opt = ParseOptions(argc, argv);
  if (!opt) return 2;
  if (connect::testing::DevServer::Script().empty()) {
    fmt::print(stderr, "e2e_bench: the dev ingest server is not built (./dev build builds it)\n");
    return 1;
  }

  std::vector<ScenarioResult> results;
  for (const Scenario& sc : Scenarios()) {
    if (!opt->only.empty() && std::ranges::find(opt->only, sc.name) == opt->only.end()) continue;
    ScenarioResult result{sc.name, sc.title, sc.cpuTargetPercent, {}};
    for (int run = 1; run <= opt->runs; ++run) {
      fmt::print(stderr, "e2e_bench: {} run {}/{} ({:.0f} s + {:.0f} s warm-up)\n", sc.name, run,
                 opt->runs, opt->seconds, opt->warmup);
      std::string why;
      auto fig = RunOnce(sc, *opt, run, &why);
      if (!fig) {
        fmt::print(stderr, "e2e_bench: {} run {} failed: {}\n", sc.name, run, why);
        return 1;
      }
      result.runs.push_back(std::move(*fig));
    }
    results.push_back(std::move(result));
  }

  fmt::print("{}", FormatTable(results));
  utsname host{};
  ::uname(&host);
  const json doc = ToJson(results, {.runs = opt->runs,
                                    .seconds = opt->seconds,
                                    .cores = static_cast<int>(std::thread::hardware_concurrency()),
                                    .host = fmt::format("{} {}", host.sysname, host.release)});
  std::filesystem::create_directories(std::filesystem::path(opt->out).parent_path());
  std::ofstream(opt->out) << doc.dump(2) << "\n";
  fmt::print(stderr, "e2e_bench: wrote {}\n", opt->out);
  return 0;
}

}  // namespace
}  // namespace stintra::bench

int main(int argc, char** argv) {
  return stintra::bench::Main(argc, argv);
}
