// e2e_bench: emulated simulators -> a host -> the dev ingest server, each scenario for a fixed
// time of real-time racing, several runs taken in turn across the scenarios. The host is
// stintra-agent, or the desktop services without a window (with or without the local live
// view, so that the view's own cost is the difference of the two). It reports what the host
// costs (CPU per second of racing against a process that only copies the shared memory, peak
// resident memory, write calls), what it sends (bytes per car per second on each stream, against
// one whole Telemetry message per sample), how late motion frames arrive (from the emulator's
// write to the server's receipt) and, for the desktop services, how often one event name
// reaches the event sink.
//
// The soak streams the four sources of "all" through one agent for minutes to hours while the
// dev cloud goes down at a fixed period, and holds what the agent's memory and threads grow
// after the first outage cycle to its targets (see soak.h).
//
//   e2e_bench [--runs N] [--seconds S] [--warmup S] [--only NAME,...] [--out FILE]
//   e2e_bench --soak --minutes N [--outage-every S] [--outage-seconds S] [--out FILE]
//   e2e_bench --copy NAME@HZ...            (the copy-only baseline process)
//   e2e_bench --services-host ARGS...      (the desktop services host; see services_host.h)

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_log.h"
#include "announcement.h"
#include "child.h"
#include "connect/testing/dev_server.h"
#include "copy_baseline.h"
#include "http_get.h"
#include "latency.h"
#include "proc_io.h"
#include "proc_stats.h"
#include "report.h"
#include "services_host.h"
#include "soak.h"
#include "syscalls/current_process.h"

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

// What reads the simulators and streams them.
enum class Host {
  kAgent,
  kServices,                 // the desktop services, the local live view attached
  kServicesWithoutLiveView,  // the same bundle with the view left out
};

struct Scenario {
  std::string name;
  std::string title;
  std::vector<FeedPlan> feeds;
  ScenarioTargets targets{};
  Host host = Host::kAgent;
};

const std::vector<Scenario>& Scenarios() {
  // The agent's memory budget; the desktop services' is the desktop's.
  constexpr double kAgentRssMB = 40;
  static const std::vector<Scenario> kAll = {
      {"iracing",
       "iRacing alone, 1 car, 60 Hz",
       {{"iracing", 1, 21}},
       {.cpuPercent = 0.5, .baselineRatio = 1.2, .peakRssMB = kAgentRssMB},
       Host::kAgent},
      {"rf2-64",
       "rFactor 2 dedicated, 64 cars, 50 Hz",
       {{"rf2", 64, 22}},
       {.cpuPercent = 1.2, .baselineRatio = 2, .peakRssMB = kAgentRssMB},
       Host::kAgent},
      {"lmu-64",
       "Le Mans Ultimate through its own shared memory, 64 cars, 50 Hz",
       {{"lmu", 64, 22}},
       {.cpuPercent = 1.2, .peakRssMB = kAgentRssMB},
       Host::kAgent},
      {"rf2-128",
       "rFactor 2 dedicated, 128 cars, 50 Hz",
       {{"rf2", 128, 23}},
       {.cpuPercent = 2.0,
        .baselineRatio = 2.5,
        .peakRssMB = kAgentRssMB,
        .latencyP99Ms = 50,
        .latencyMaxMs = 80},
       Host::kAgent},
      {"all",
       "all four: rF2 64 + iRacing 20 + AC + AC server 16",
       {{"rf2", 64, 24}, {"iracing", 20, 25}, {"ac", 8, 26}, {"acserver", 16, 27}},
       {.peakRssMB = 25},
       Host::kAgent},
      {"svc-bare",
       "desktop services without the local live view, rFactor 2 dedicated, 128 cars, 50 Hz",
       {{"rf2", 128, 23}},
       {},
       Host::kServicesWithoutLiveView},
      {"svc-live",
       "desktop services with the local live view, rFactor 2 dedicated, 128 cars, 50 Hz",
       {{"rf2", 128, 23}},
       {.costAgainst = "svc-bare", .costCpuPercent = 0.5, .eventsPerSecond = 60},
       Host::kServices},
  };
  return kAll;
}

const Scenario& FindScenario(const std::string& name) {
  return *std::ranges::find(Scenarios(), name, &Scenario::name);
}

constexpr char kResultsPath[] = STINTRA_BENCH_RESULTS "/latest.json";

struct Options {
  int runs = 3;
  double seconds = 20;
  // The emulated race goes green ten seconds in: measure racing, not cars waiting on the grid.
  double warmup = 15;
  std::vector<std::string> only;
  std::string out = kResultsPath;
};

struct SoakOptions {
  SoakSettings settings;
  std::string out = kResultsPath;
};

// The soak streams what "all" streams.
constexpr char kSoakScenario[] = "all";

// How long the agent has to stream every source, at the start and again at the end of a soak.
constexpr auto kStreamingLimit = 30s;

struct RunningFeed {
  FeedPlan plan;
  Child child;
  e2e::Announcement announced;
  std::filesystem::path stamps;  // empty when the feed writes none
};

// Whether a feed writes a line per sample for the latency figures; a soak does without, as the
// file would grow by hundreds of megabytes an hour.
enum class Stamps : std::uint8_t { kWritten, kNone };

// The stream whose writes carry the telemetry the agent turns into motion frames.
std::string TelemetryStream(const std::string& kind) {
  if (kind == "rf2" || kind == "lmu") return "telemetry";
  if (kind == "iracing") return "tick";
  if (kind == "ac") return "physics";
  return "";  // per-car UDP datagrams: not measured
}

// Telemetry samples per car per second that each source's connector reads: its poll period
// (the dedicated AC server's realtime car updates).
double SamplesPerSecond(const std::string& kind) {
  if (kind == "rf2" || kind == "lmu" || kind == "ac") return 50;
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
    if (feed.plan.kind == "lmu" && name.ends_with("LMU_Data")) hz = 50;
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
  if (f.plan.kind == "acserver") return "ac_dedicated:bench";
  // Le Mans Ultimate is an rFactor 2 source on the wire.
  return (f.plan.kind == "lmu" ? std::string("rf2") : f.plan.kind) + ":" + f.announced.pid;
}

std::optional<RunningFeed> StartFeed(const FeedPlan& plan, const std::filesystem::path& dir,
                                     Stamps stampsWanted, std::string* why) {
  std::filesystem::path stamps;
  std::vector<std::string> argv{STINTRA_SIMFEED_PATH,      plan.kind, "--cars",
                                std::to_string(plan.cars), "--seed",  std::to_string(plan.seed)};
  if (stampsWanted == Stamps::kWritten) {
    stamps = dir / (plan.kind + "-stamps.txt");
    argv.insert(argv.end(), {"--stamps", stamps.string()});
  }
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
  e2e::ProcStats host;
  ProcIo hostIo;
  double hostWakeUps = 0;
  e2e::ProcStats baseline;
  json status;
};

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Which status a snapshot reads: the stream counters alone, or everything the figures need at
// the end of the window. The whole status makes the dev server render every car's frames (about
// 125 ms at 128 cars), which would show as a latency spike if it were taken inside the window.
enum class StatusPart : std::uint8_t { kStreams, kAll };

std::optional<Snapshot> Take(const connect::testing::DevServer& server, const Child& host,
                             const std::optional<Child>& baseline, StatusPart part) {
  Snapshot s;
  s.at = std::chrono::steady_clock::now();
  s.wallMs = WallMs();
  s.status = part == StatusPart::kAll ? server.Status() : server.Get("/status?only=streams");
  auto stats = e2e::ReadProcStats(host.Pid());
  auto io = ReadProcIo(host.Pid());
  if (!stats || !io || s.status.is_discarded()) return std::nullopt;
  s.host = *stats;
  s.hostIo = *io;
  s.hostWakeUps = ReadWakeUps(host.Pid()).value_or(0);
  if (baseline) {
    if (auto b = e2e::ReadProcStats(baseline->Pid())) s.baseline = *b;
  }
  return s;
}

double StreamBytes(const json& status, const char* kind) {
  return status["streams"][kind].value("bytes", 0.0);
}

using FeedsByServer = std::map<std::string, const RunningFeed*>;

struct StartedHost {
  Child child;
  FeedsByServer feedByServer;
  int statusPort = 0;  // the agent's; 0 for the desktop services
};

// The feeds the agent's status lists as streaming, by the server name each streams under.
FeedsByServer StreamingFeeds(int statusPort, const std::vector<RunningFeed>& feeds) {
  FeedsByServer streaming;
  auto answer = e2e::HttpGet(statusPort, "/instances");
  if (!answer || answer->status != 200) return streaming;
  for (const auto& i : json::parse(answer->body, nullptr, false)) {
    if (!i.is_object() || !i.value("streaming", false)) continue;
    for (const RunningFeed& f : feeds) {
      if (i.value("sourceID", "") == SourceID(f) && !i.value("serverName", "").empty()) {
        streaming[i["serverName"]] = &f;
      }
    }
  }
  return streaming;
}

// Every feed by its server name once the agent streams them all; nothing after `limit`.
std::optional<FeedsByServer> WaitAllStreaming(int statusPort, const std::vector<RunningFeed>& feeds,
                                              std::chrono::milliseconds limit) {
  FeedsByServer streaming;
  const bool all = e2e::WaitUntil(
      [&] {
        streaming = StreamingFeeds(statusPort, feeds);
        return streaming.size() == feeds.size();
      },
      limit);
  if (!all) return std::nullopt;
  return streaming;
}

// stintra-agent reading every feed; streaming once its status lists each source under a server
// name.
std::optional<StartedHost> StartAgent(const std::vector<RunningFeed>& feeds,
                                      const std::string& endpoint, const std::string& key,
                                      const std::filesystem::path& dir, std::string* why) {
  std::vector<std::string> agentArgs{
      STINTRA_AGENT_PATH, "--profile",     "dev",         "--ingest",     endpoint,
      "--no-ingest-tls",  "--status-addr", "127.0.0.1:0", "--log-format", "json"};
  for (const RunningFeed& f : feeds) {
    if (f.plan.kind == "acserver") {
      std::ofstream(dir / "agent.yaml") << "acsp:\n  - name: bench\n    listen_udp_port: 0\n"
                                        << "    server_address: " << f.announced.udp << "\n";
      agentArgs.insert(agentArgs.end(), {"--config", (dir / "agent.yaml").string()});
    } else {
      agentArgs.insert(agentArgs.end(), {"--pid", f.announced.pid});
    }
  }
  if (std::ranges::none_of(feeds, [](const auto& f) { return f.plan.kind != "acserver"; })) {
    agentArgs.insert(agentArgs.end(), {"--pid", std::to_string(::getpid())});
  }
  StartedHost host{Child::Start(agentArgs, {"STINTRA_API_KEY=" + key}, dir, "agent"), {}};
  const bool listening = e2e::WaitUntil(
      [&] {
        const auto port = e2e::StatusPortFromLog(host.child.Stderr());
        host.statusPort = port.value_or(0);
        return port.has_value();
      },
      15s);
  if (!listening) {
    *why = "the agent did not start: " + host.child.Stderr();
    return std::nullopt;
  }
  auto streaming = WaitAllStreaming(host.statusPort, feeds, kStreamingLimit);
  if (!streaming) {
    *why = "not every source streamed; agent stderr:\n" + host.child.Stderr();
    return std::nullopt;
  }
  host.feedByServer = std::move(*streaming);
  return host;
}

// The desktop services host reading one feed; streaming once the server has rebuilt the feed's
// session with its whole field.
std::optional<StartedHost> StartServicesHost(const std::vector<RunningFeed>& feeds, bool liveView,
                                             const connect::testing::DevServer& server,
                                             const std::string& key,
                                             const std::filesystem::path& dir, std::string* why) {
  if (feeds.size() != 1 || feeds.front().plan.kind == "acserver") {
    *why = "the desktop services host reads one simulator's shared memory";
    return std::nullopt;
  }
  const RunningFeed& feed = feeds.front();
  std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe"), "--services-host"};
  std::ranges::copy(
      ServicesHostArgs({server.Endpoint(), feed.announced.pid, dir.string(), liveView}),
      std::back_inserter(argv));
  StartedHost host{Child::Start(argv, {"STINTRA_API_KEY=" + key}, dir, "services"), {}};
  const auto line = host.child.FirstStdoutLine(30s);
  if (!line || line->find("running") == std::string::npos) {
    *why = "the desktop services did not start: " + host.child.Stderr();
    return std::nullopt;
  }
  const auto cars = static_cast<std::size_t>(feed.plan.cars);
  const bool streaming = e2e::WaitUntil(
      [&] {
        const json status = server.Status();
        if (status.is_discarded() || !status.contains("sessions")) return false;
        for (const auto& [name, entry] : status["sessions"].items()) {
          const json session = entry.value("session", json::object());
          if (session.is_object() && session.value("drivers", json::array()).size() == cars) {
            host.feedByServer[name] = &feed;
          }
        }
        return !host.feedByServer.empty();
      },
      kStreamingLimit);
  if (!streaming) {
    *why = "the desktop services did not stream the whole field:\n" + host.child.Stderr();
    return std::nullopt;
  }
  return host;
}

std::vector<std::string> CopyArgs(const std::vector<RunningFeed>& feeds) {
  std::vector<std::string> args{std::filesystem::read_symlink("/proc/self/exe"), "--copy"};
  for (const RunningFeed& f : feeds) {
    for (const CopyTarget& t : CopyTargets(f)) {
      args.push_back(FormatCopyTarget(t));
    }
  }
  return args;
}

// The host's CPU, memory and write calls over the window.
void AddCostFigures(const Snapshot& begin, const Snapshot& end, bool withBaseline,
                    RunFigures& fig) {
  const double seconds = std::chrono::duration<double>(end.at - begin.at).count();
  fig["agentCpuPercent"] = (end.host.cpuSeconds - begin.host.cpuSeconds) / seconds * 100;
  if (withBaseline) {
    fig["baselineCpuPercent"] =
        (end.baseline.cpuSeconds - begin.baseline.cpuSeconds) / seconds * 100;
    fig["agentToBaseline"] = fig["agentCpuPercent"] / std::max(fig["baselineCpuPercent"], 0.01);
  }
  fig["peakRssMB"] = static_cast<double>(end.host.peakRssKb) / 1024;
  fig["threads"] = end.host.threads;
  fig["writeCallsPerSecond"] = (end.hostIo.writeCalls - begin.hostIo.writeCalls) / seconds;
  fig["wakeUpsPerSecond"] = (end.hostWakeUps - begin.hostWakeUps) / seconds;
}

// Bytes per car per second on each stream, against a naive sender; the telemetry samples the
// connectors read per second.
void AddTrafficFigures(const Snapshot& begin, Snapshot& end, const FeedsByServer& feedByServer,
                       RunFigures& fig) {
  const double seconds = std::chrono::duration<double>(end.at - begin.at).count();
  // Cars: the drivers of the rebuilt sessions for the session and lap streams, the cars with
  // telemetry for the telemetry stream.
  double drivers = 0;
  for (const auto& [name, entry] : end.status["sessions"].items()) {
    drivers += static_cast<double>(entry["session"].value("drivers", json::array()).size());
  }
  // The naive sender: one whole Telemetry message per sample the connector reads, each the size
  // of the car's latest one.
  double telemetryCars = 0;
  double naiveBytes = 0;
  double samplesPerSecond = 0;
  for (const auto& [name, cars] : end.status["telemetry"].items()) {
    auto feed = feedByServer.find(name);
    const double rate = feed == feedByServer.end() ? 0 : SamplesPerSecond(feed->second->plan.kind);
    for (const auto& [id, car] : cars.items()) {
      ++telemetryCars;
      samplesPerSecond += rate;
      if (car["fullTelemetryBytes"].is_number()) {
        naiveBytes += rate * seconds * car["fullTelemetryBytes"].get<double>();
      }
    }
  }
  auto perCar = [&](const char* kind, double cars) {
    return cars > 0
               ? (StreamBytes(end.status, kind) - StreamBytes(begin.status, kind)) / cars / seconds
               : 0.0;
  };
  fig["sessionBytesPerCarSecond"] = perCar("sessionUpdates", drivers);
  fig["lapBytesPerCarSecond"] = perCar("lapFrames", drivers);
  fig["telemetryBytesPerCarSecond"] = perCar("telemetry", telemetryCars);
  const double telemetryBytes =
      StreamBytes(end.status, "telemetry") - StreamBytes(begin.status, "telemetry");
  if (telemetryBytes > 0) fig["naiveToTelemetry"] = naiveBytes / telemetryBytes;
  if (samplesPerSecond > 0) {
    fig["samplesPerSecond"] = samplesPerSecond;
    fig["writeCallsPer1000Samples"] = fig["writeCallsPerSecond"] / samplesPerSecond * 1000;
  }
}

// Latency of the motion frames received in the window, per source with whole-field writes.
void AddLatencyFigures(const json& frames, const Snapshot& begin, const Snapshot& end,
                       const FeedsByServer& feedByServer, RunFigures& fig) {
  std::map<std::string, std::vector<MotionFrameTimes>> byServer;
  for (const auto& f : frames["frames"]) {
    const double received = f.value("receivedAtMs", 0.0);
    if (received < begin.wallMs || received > end.wallMs) continue;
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
}

// The most deliveries of one event name in any second, from the services host's last line.
void AddEventFigures(const std::string& hostStdout, const std::string& scenario, RunFigures& fig) {
  const auto last = hostStdout.find_last_of('\n', hostStdout.size() - 2);
  const json doc =
      json::parse(hostStdout.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  if (doc.is_discarded() || !doc.contains("events")) return;
  double most = 0;
  for (const auto& [name, rate] : doc["events"].items()) {
    most = std::max(most, rate.value("mostInOneSecond", 0.0));
  }
  fig["eventsMostInOneSecond"] = most;
  fmt::print(stderr, "e2e_bench: {} events by name: {}\n", scenario, doc["events"].dump());
}

std::optional<StartedHost> StartHost(const Scenario& sc, const std::vector<RunningFeed>& feeds,
                                     const connect::testing::DevServer& server,
                                     const std::string& key, const std::filesystem::path& dir,
                                     std::string* why) {
  if (sc.host == Host::kAgent) return StartAgent(feeds, server.Endpoint(), key, dir, why);
  return StartServicesHost(feeds, sc.host == Host::kServices, server, key, dir, why);
}

// A fresh scratch folder, the dev ingest server with its API key and the emulated simulators.
struct Stage {
  std::filesystem::path dir;
  std::string key;
  connect::testing::DevServer server;
  std::vector<RunningFeed> feeds;
};

// The stage's scratch folder is a new one under the temporary directory, named after `prefix`:
// another benchmark running on the machine keeps its own.
std::optional<Stage> StartStage(const std::string& prefix, const std::vector<FeedPlan>& plans,
                                Stamps stamps, std::string* why) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    *why = fmt::format("cannot create a scratch folder {}: {}", pattern, std::strerror(errno));
    return std::nullopt;
  }
  const std::filesystem::path dir = pattern;
  const std::string key = e2e::RandomKey("bench");
  auto server = connect::testing::DevServer::Start({"--api-key", key}, why);
  if (!server) return std::nullopt;
  Stage stage{dir, key, std::move(*server), {}};
  for (const FeedPlan& plan : plans) {
    auto feed = StartFeed(plan, dir, stamps, why);
    if (!feed) return std::nullopt;
    stage.feeds.push_back(std::move(*feed));
  }
  return stage;
}

// One run of one scenario: its figures by metric name, or why it failed.
std::optional<RunFigures> RunOnce(const Scenario& sc, const Options& opt, int run,
                                  std::string* why) {
  auto stage =
      StartStage(fmt::format("stintra-bench-{}-{}", sc.name, run), sc.feeds, Stamps::kWritten, why);
  if (!stage) return std::nullopt;
  auto& [dir, key, server, feeds] = *stage;
  auto host = StartHost(sc, feeds, server, key, dir, why);
  if (!host) return std::nullopt;

  const auto copyArgs = CopyArgs(feeds);
  std::optional<Child> baseline;
  if (copyArgs.size() > 2) baseline.emplace(Child::Start(copyArgs, {}, dir, "copy-baseline"));
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
  auto begin = Take(server, host->child, baseline, StatusPart::kStreams);
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
  auto end = Take(server, host->child, baseline, StatusPart::kAll);
  const json frames = server.Get("/latency?limit=100000");
  if (!begin || !end || frames.is_discarded()) {
    *why = "the host or the server went away; host stderr:\n" + host->child.Stderr();
    return std::nullopt;
  }
  if (baseline) baseline->Stop();
  host->child.Stop();
  for (RunningFeed& f : feeds) {
    f.child.Stop();  // flushes the stamps
  }

  RunFigures fig;
  AddCostFigures(*begin, *end, baseline.has_value(), fig);
  AddTrafficFigures(*begin, *end, host->feedByServer, fig);
  AddLatencyFigures(frames, *begin, *end, host->feedByServer, fig);
  if (sc.host != Host::kAgent) AddEventFigures(host->child.Stdout(), sc.name, fig);
  std::filesystem::remove_all(dir);
  return fig;
}

using OptionSetters = std::map<std::string, std::function<void(const std::string&)>>;

// Hands the value of each "--name value" pair in `args` to its setter; false (after printing
// `usage`) at an unknown name or a name without a value.
bool ApplyOptions(std::span<char* const> args, const OptionSetters& setters,
                  std::string_view usage) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto setter = setters.find(args[i]);
    if (setter == setters.end() || i + 1 >= args.size()) {
      fmt::print(stderr, "e2e_bench: unknown or incomplete argument {:?}\nusage: {}\n", args[i],
                 usage);
      return false;
    }
    setter->second(args[++i]);
  }
  return true;
}

std::optional<Options> ParseOptions(std::span<char* const> args) {
  Options o;
  const OptionSetters setters{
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
  if (!ApplyOptions(args, setters,
                    "e2e_bench [--runs N] [--seconds S] [--warmup S] [--only NAME,...] "
                    "[--out FILE]")) {
    return std::nullopt;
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

// The chosen scenarios' runs in turn (one run of each, then the next round), so that a change
// of the machine's load spreads over every scenario instead of skewing one.
std::optional<std::vector<ScenarioResult>> RunAll(const Options& opt) {
  std::vector<const Scenario*> chosen;
  std::vector<ScenarioResult> results;
  for (const Scenario& sc : Scenarios()) {
    if (!opt.only.empty() && std::ranges::find(opt.only, sc.name) == opt.only.end()) continue;
    chosen.push_back(&sc);
    results.push_back({sc.name, sc.title, sc.targets, {}});
  }
  for (int run = 1; run <= opt.runs; ++run) {
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const Scenario& sc = *chosen[i];
      fmt::print(stderr, "e2e_bench: {} run {}/{} ({:.0f} s + {:.0f} s warm-up)\n", sc.name, run,
                 opt.runs, opt.seconds, opt.warmup);
      std::string why;
      auto fig = RunOnce(sc, opt, run, &why);
      if (!fig) {
        fmt::print(stderr, "e2e_bench: {} run {} failed: {}\n", sc.name, run, why);
        return std::nullopt;
      }
      results[i].runs.push_back(std::move(*fig));
    }
  }
  return results;
}

std::optional<SoakOptions> ParseSoakOptions(std::span<char* const> args) {
  SoakOptions o;
  SoakSettings& s = o.settings;
  const OptionSetters setters{
      {"--minutes", [&](const std::string& v) { s.minutes = std::atof(v.c_str()); }},
      {"--outage-every",
       [&](const std::string& v) { s.outageEverySeconds = std::atof(v.c_str()); }},
      {"--outage-seconds", [&](const std::string& v) { s.outageSeconds = std::atof(v.c_str()); }},
      {"--out", [&](const std::string& v) { o.out = v; }},
  };
  if (!ApplyOptions(args, setters,
                    "e2e_bench --soak --minutes N [--outage-every SECONDS] "
                    "[--outage-seconds SECONDS] [--out FILE]")) {
    return std::nullopt;
  }
  if (auto problem = SoakSettingsProblem(s)) {
    fmt::print(stderr, "e2e_bench: {}\n", *problem);
    return std::nullopt;
  }
  return o;
}

bool DevServerBuilt() {
  if (!connect::testing::DevServer::Script().empty()) return true;
  fmt::print(stderr, "e2e_bench: the dev ingest server is not built (./dev build builds it)\n");
  return false;
}

// The last `count` lines of `text`.
std::string LastLines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  const auto first = lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size()));
  return fmt::format("{}", fmt::join(first, lines.end(), "\n"));
}

// The agent's figures until it exits; the dev server's outages.
SoakRig MakeSoakRig(const connect::testing::DevServer& server, Child& agent) {
  return {
      .readAgent = [&agent]() -> std::optional<e2e::ProcStats> {
        if (agent.WaitExit(0ms)) return std::nullopt;  // a zombie still has a /proc entry
        return e2e::ReadProcStats(agent.Pid());
      },
      .startOutage =
          [&server](double seconds) {
            const json answer =
                server.Control(fmt::format("/control/refuse?seconds={}&drop=1", seconds));
            return answer.is_object() && answer.value("refusing", false);
          },
  };
}

// The sources the agent does not stream, by source ID; empty once it streams them all.
std::vector<std::string> NotStreaming(int statusPort, const std::vector<RunningFeed>& feeds) {
  std::vector<std::string> missing;
  if (WaitAllStreaming(statusPort, feeds, kStreamingLimit)) return missing;
  const FeedsByServer streaming = StreamingFeeds(statusPort, feeds);
  for (const RunningFeed& f : feeds) {
    if (std::ranges::none_of(streaming, [&](const auto& s) { return s.second == &f; })) {
      missing.push_back(SourceID(f));
    }
  }
  return missing;
}

int FailSoak(const std::string& why, const Stage& stage) {
  fmt::print(stderr, "e2e_bench: the soak failed: {}\ne2e_bench: its logs stay in {}\n", why,
             stage.dir.string());
  return 1;
}

std::string WithAgentLog(const std::string& why, const Child& agent) {
  return fmt::format("{}; the agent's last log lines:\n{}", why, LastLines(agent.Stderr(), 20));
}

// The agent streaming the sources of kSoakScenario through the outages; the exit status.
int RunSoakBench(std::span<char* const> args) {
  auto opt = ParseSoakOptions(args);
  if (!opt) return 2;
  if (!DevServerBuilt()) return 1;
  const Scenario& sc = FindScenario(kSoakScenario);
  std::string why;
  auto stage = StartStage("stintra-soak", sc.feeds, Stamps::kNone, &why);
  if (!stage) {
    fmt::print(stderr, "e2e_bench: the soak did not start: {}\n", why);
    return 1;
  }
  auto agent = StartAgent(stage->feeds, stage->server.Endpoint(), stage->key, stage->dir, &why);
  if (!agent) return FailSoak(why, *stage);
  fmt::print(stderr, "soak: {} streaming for {} min, outages at {} s\n", sc.title,
             opt->settings.minutes, fmt::join(OutageTimes(opt->settings), ", "));

  auto record = RunSoak(opt->settings, MakeSoakRig(stage->server, agent->child), &why);
  if (!record) return FailSoak(WithAgentLog(why, agent->child), *stage);
  if (auto missing = NotStreaming(agent->statusPort, stage->feeds); !missing.empty()) {
    const auto text =
        fmt::format("at the end the agent no longer streams {}", fmt::join(missing, ", "));
    return FailSoak(WithAgentLog(text, agent->child), *stage);
  }
  agent->child.Stop();
  record->sources = sc.title;
  record->machine = ThisMachine();
  fmt::print("{}", FormatSoakTable(*record));
  if (!UpdateResults(opt->out, json::object({{"soak", SoakToJson(*record)}}), &why)) {
    fmt::print(stderr, "e2e_bench: {}\n", why);
    return 1;
  }
  fmt::print(stderr, "e2e_bench: wrote the soak to {}\n", opt->out);
  std::filesystem::remove_all(stage->dir);
  return 0;
}

// The scenarios' runs; the exit status.
int RunE2eBench(std::span<char* const> args) {
  auto opt = ParseOptions(args);
  if (!opt) return 2;
  if (!DevServerBuilt()) return 1;
  auto results = RunAll(*opt);
  if (!results) return 1;
  fmt::print("{}", FormatTable(*results));
  const json own =
      ToJson(*results, {.runs = opt->runs, .seconds = opt->seconds, .machine = ThisMachine()});
  std::string why;
  if (!UpdateResults(opt->out, own, &why)) {
    fmt::print(stderr, "e2e_bench: {}\n", why);
    return 1;
  }
  fmt::print(stderr, "e2e_bench: wrote {}\n", opt->out);
  return 0;
}

int Main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--services-host") {
    auto options = ParseServicesHostOptions({argv + 2, argv + argc});
    if (!options) {
      fmt::print(stderr,
                 "e2e_bench --services-host: expected --ingest HOST:PORT --pid N --dir PATH "
                 "[--without-live-view]\n");
      return 2;
    }
    syscalls::ConfigureHeapForLongRuns();  // as the desktop does
    return RunServicesHost(*options);
  }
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
  const std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));
  if (!args.empty() && std::string_view(args.front()) == "--soak") {
    return RunSoakBench(args.subspan(1));
  }
  return RunE2eBench(args);
}

}  // namespace
}  // namespace stintra::bench

int main(int argc, char** argv) {
  return stintra::bench::Main(argc, argv);
}
