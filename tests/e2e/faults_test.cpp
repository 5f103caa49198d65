// Faults injected into a running chain, simfeed -> stintra-agent -> ingest dev server, with one
// emulated rFactor 2 race: the service restarting or refusing the key, the simulator dying, torn
// shared-memory writes. No lap may be lost or duplicated, no torn sample streamed, and the
// agent must neither stop nor grow.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "chain.h"
#include "ingest/lap_spool.h"
#include "proc_stats.h"
#include "simfeed/feed.h"

namespace stintra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kCars = 24;
constexpr double kTimeScale = 30;
// A motion frame received this soon after the agent read it did not wait in a queue.
constexpr double kFreshMs = 250;

// An rF2 dedicated server's race of kCars at kTimeScale, with `extra` simfeed options.
std::vector<std::string> Rf2Race(std::uint64_t seed, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"rf2",
                                "--cars",
                                std::to_string(kCars),
                                "--seed",
                                std::to_string(seed),
                                "--time-scale",
                                fmt::format("{}", kTimeScale)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The number at `path` in a status answer; 0 when it is not there.
long long At(const json& status, std::initializer_list<std::string> path) {
  const json* node = &status;
  for (const auto& key : path) {
    if (!node->is_object() || !node->contains(key)) return 0;
    node = &(*node)[key];
  }
  return Int(*node);
}

// The rebuilt session of `serverName`; empty when there is none yet.
json SessionOf(const json& status, const std::string& serverName) {
  if (!status.is_object() || !status.contains("sessions")) return json::object();
  return status["sessions"].value(serverName, json::object()).value("session", json::object());
}

// Whether, since `before`, the agent has opened new session and telemetry streams, started the
// session stream with a snapshot and sent a good batch of motion frames on it.
bool StreamingAgain(const json& before, const json& now, const std::string& serverName) {
  auto grew = [&](std::initializer_list<std::string> path, long long by) {
    return At(now, path) >= At(before, path) + by;
  };
  return grew({"streams", "sessionUpdates", "opened"}, 1) &&
         grew({"streams", "telemetry", "opened"}, 1) &&
         grew({"sessions", serverName, "snapshots"}, 1) && grew({"latency", "count"}, 10LL * kCars);
}

class Fault : public ::testing::Test {
 protected:
  // The dev server, an rF2 race (`feedOptions` added) and the agent attached to it alone, until
  // the instance streams.
  void StartChain(const std::filesystem::path& dir, std::uint64_t seed,
                  const std::vector<std::string>& feedOptions = {},
                  const std::vector<std::string>& agentEnv = {},
                  std::chrono::milliseconds streamingLimit = 20s);

  // Freezes the race, then waits until the service holds every lap completed so far exactly
  // once, and has seen no protocol violation.
  void ExpectEveryLapOnce();

  // Waits until the agent streams again to the server after a fault that broke its streams;
  // `before` is the server's status from before the fault.
  void ExpectStreamingAgain(const json& before, const std::string& after);

  std::string key_ = RandomKey();
  std::vector<std::string> agentArgs_;  // added to the agent's command line
  std::optional<connect::testing::DevServer> server_;
  std::optional<Feed> feed_;
  std::optional<Child> agent_;
  int statusPort_ = 0;
  std::string serverName_;
};

void Fault::StartChain(const std::filesystem::path& dir, std::uint64_t seed,
                       const std::vector<std::string>& feedOptions,
                       const std::vector<std::string>& agentEnv,
                       std::chrono::milliseconds streamingLimit) {
  server_ = StartDevServer(key_);
  ASSERT_TRUE(server_);
  auto feed = StartFeed(Rf2Race(seed, feedOptions), dir);
  ASSERT_TRUE(feed);
  feed_.emplace(std::move(*feed));
  const std::string pid = std::to_string(feed_->child.Pid());
  std::vector<std::string> agentArgs{"--pid", pid};
  agentArgs.insert(agentArgs.end(), agentArgs_.begin(), agentArgs_.end());
  agent_.emplace(StartAgent(*server_, key_, agentArgs, dir, agentEnv));
  const auto port = AgentStatusPort(*agent_);
  ASSERT_TRUE(port);
  statusPort_ = *port;
  const auto serverName = WaitForStreaming(*agent_, statusPort_, "rf2:" + pid, streamingLimit);
  ASSERT_TRUE(serverName);
  serverName_ = *serverName;
  // The agent reads the simulator before it opens its streams; faults count from then on.
  ASSERT_TRUE(server_->WaitFor(
      [&](const json& st) {
        return At(st, {"sessions", serverName_, "snapshots"}) > 0 &&
               At(st, {"latency", "count"}) > 0;
      },
      20s))
      << "the service received nothing; agent stderr:\n"
      << agent_->Stderr();
}

void Fault::ExpectEveryLapOnce() {
  // From now on the race is one moment, which the service must reach with every lap up to it.
  feed_->child.Signal(SIGSTOP);
  json status;
  std::string gaps = "nothing looked at";
  const bool settled = server_->WaitFor(
      [&](const json& st) {
        status = st;
        gaps = LapGaps(Drivers(SessionOf(st, serverName_)), LapsByDriver(st, serverName_));
        return gaps.empty();
      },
      15s);
  EXPECT_TRUE(settled) << gaps << "\nagent stderr:\n" << agent_->Stderr();
  EXPECT_FALSE(LapsByDriver(status, serverName_).empty()) << "no lap arrived";
  EXPECT_EQ(status["duplicateLaps"], 0);
  EXPECT_EQ(status["violationCount"], 0) << status["violations"].dump(2);
}

void Fault::ExpectStreamingAgain(const json& before, const std::string& after) {
  // Reconnections that follow each other closely are spaced out by the agent, up to 10 s.
  const bool again = server_->WaitFor(
      [&](const json& st) { return StreamingAgain(before, st, serverName_); }, 30s);
  ASSERT_TRUE(again) << "the agent did not stream again after " << after << "; agent stderr:\n"
                     << agent_->Stderr();
  // What it queued meanwhile has gone out once the newest frame arrives fresh.
  const bool caughtUp = WaitUntil(
      [&] {
        const json latest = server_->Get("/latency?limit=1");
        return latest.contains("frames") && !latest["frames"].empty() &&
               latest["frames"][0].value("latencyMs", kFreshMs) < kFreshMs;
      },
      10s);
  ASSERT_TRUE(caughtUp) << "the agent did not catch up after " << after;
}

// ASan keeps freed memory resident, in its quarantine (256 MB by default) and in its allocator
// until it gets round to releasing it; both would read as growth. Without them the agent's
// resident memory follows what it holds. Other builds ignore the variable.
std::string AsanMemoryAsHeld() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string options = inherited != nullptr ? inherited : "";
  return "ASAN_OPTIONS=" + options + (options.empty() ? "" : ":") +
         "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0";
}

TEST_F(Fault, IngestServerRestartsMidRace) {
  constexpr int kRestarts = 5;
  // While the agent cannot send, its telemetry queue fills up to its 4000 samples, about 6 MB
  // under ASan: nearly empty at the first restart, full at the later ones, and the allocator
  // keeps part of it once drained. Queued data left behind by each reconnection (a sender or a
  // queue kept alive) would outgrow the bound within four restarts; smaller leaks are beneath
  // the allocator's noise, but leaked threads are counted exactly.
  constexpr long kRssSlackKb = 12 * 1024;
  const auto dir = TestDir("fault-restarts");
  ASSERT_NO_FATAL_FAILURE(StartChain(dir, 31, {}, {AsanMemoryAsHeld()}));

  std::vector<ProcStats> afterRestart;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    const json before = server_->Status();
    ASSERT_EQ(server_->Control("/control/restart").value("restarted", false), true);
    ASSERT_NO_FATAL_FAILURE(ExpectStreamingAgain(before, fmt::format("restart {}", restart)));
    const auto stats = ReadProcStats(agent_->Pid());
    ASSERT_TRUE(stats) << "the agent is gone; stderr:\n" << agent_->Stderr();
    fmt::print("after restart {}: {} threads, {} KB resident\n", restart, stats->threads,
               stats->rssKb);
    afterRestart.push_back(*stats);
  }
  const ProcStats& first = afterRestart.front();
  const ProcStats& last = afterRestart.back();
  EXPECT_LE(last.threads, first.threads);
  EXPECT_LE(last.rssKb - first.rssKb, kRssSlackKb)
      << "resident memory grew from " << first.rssKb << " KB to " << last.rssKb << " KB over "
      << kRestarts - 1 << " restarts";
  ExpectEveryLapOnce();
}

TEST_F(Fault, KeyRefusedWhileStreaming) {
  // The agent keeps trying, spaced out, and does not stop: only a key refused at start-up ends
  // it. A loop that reconnects at once would open streams every telemetry tick.
  constexpr auto kRefusedFor = 6s;
  constexpr long long kMaxRefusedStreams = 20;
  const auto dir = TestDir("fault-refused-key");
  ASSERT_NO_FATAL_FAILURE(StartChain(dir, 32));

  // Another service takes the port over, one that does not know the key: every stream the
  // agent opens from now on is answered "unauthenticated".
  ASSERT_EQ(server_->Control("/control/refuse?drop=1").value("refusing", false), true);
  auto refusing = StartDevServer(RandomKey(), {"--port", std::to_string(server_->Port())});
  ASSERT_TRUE(refusing);
  ASSERT_TRUE(refusing->WaitFor([](const json& st) { return At(st, {"authFailures"}) > 0; }, 20s))
      << "the agent did not come back; stderr:\n"
      << agent_->Stderr();
  EXPECT_FALSE(refusing->WaitFor(
      [](const json& st) { return At(st, {"authFailures"}) > kMaxRefusedStreams; }, kRefusedFor))
      << "the agent hammers a service that refuses its key";
  const auto exited = agent_->WaitExit(0ms);
  EXPECT_FALSE(exited.has_value())
      << "the agent stopped (" << exited.value_or(-1) << ") when its key was refused; stderr:\n"
      << agent_->Stderr();
  EXPECT_TRUE(std::regex_search(
      agent_->Stderr(),
      std::regex(R"((session|telemetry|lap_frame) stream closed by server: [^"]*unauthenticated)")))
      << agent_->Stderr();

  // The key is accepted again: the laps completed meanwhile arrive, none lost.
  refusing.reset();
  const json before = server_->Status();
  ASSERT_EQ(server_->Control("/control/accept").value("refusing", true), false);
  ASSERT_NO_FATAL_FAILURE(ExpectStreamingAgain(before, "the key was accepted again"));
  ExpectEveryLapOnce();
}

// (driver id, lap number) of every lap the service holds for `serverName`, with how often each
// arrived.
std::map<std::pair<long long, long long>, int> LapCounts(const json& status,
                                                         const std::string& serverName) {
  std::map<std::pair<long long, long long>, int> counts;
  for (const auto& lap : status.value("laps", json::array())) {
    if (lap.value("serverName", "") == serverName)
      ++counts[{Int(lap["driverId"]), Int(lap["lapNumber"])}];
  }
  return counts;
}

// The laps a spool file holds, read from a copy so that the file itself stays as it is.
std::vector<std::pair<long long, long long>> SpooledLaps(const std::filesystem::path& file,
                                                         const std::filesystem::path& scratch,
                                                         const std::string& serverName) {
  std::filesystem::create_directories(scratch);
  std::filesystem::copy_file(file, scratch / file.filename(),
                             std::filesystem::copy_options::overwrite_existing);
  auto spool = ingest::LapSpool::Open(scratch.string(), serverName);
  EXPECT_TRUE(spool) << spool.error().Message();
  std::vector<std::pair<long long, long long>> laps;
  if (!spool) return laps;
  for (const auto& lap : (*spool)->TakeReplay())
    laps.emplace_back(lap.frame->driver_id(), lap.frame->lap_number());
  return laps;
}

TEST_F(Fault, AgentKilledDuringAnOutageSendsItsLapsOnceAfterARestart) {
  // Enough laps on disk that some were queued: a record is well above 100 bytes.
  constexpr std::uintmax_t kSpooledBytes = 1000;
  const auto dir = TestDir("fault-agent-killed");
  const auto spoolDir = dir / "lap-spool";
  agentArgs_ = {"--spool-dir", spoolDir.string()};
  ASSERT_NO_FATAL_FAILURE(StartChain(dir, 34));
  const auto spoolFile = spoolDir / ingest::LapSpool::FileName(serverName_);

  // The service goes away; completed laps pile up in the agent, and on disk.
  ASSERT_EQ(server_->Control("/control/refuse?drop=1").value("refusing", false), true);
  const bool piled = WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(spoolFile, ec) >= kSpooledBytes && !ec;
      },
      30s);
  ASSERT_TRUE(piled) << "no laps were kept in " << spoolFile << "; agent stderr:\n"
                     << agent_->Stderr();
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->WaitExit(5s));
  const auto held = SpooledLaps(spoolFile, dir / "held", serverName_);
  ASSERT_FALSE(held.empty());
  fmt::print("the killed agent held {} laps on disk\n", held.size());

  // The service is back, and so is the agent (in a folder of its own for its output).
  ASSERT_EQ(server_->Control("/control/accept").value("refusing", true), false);
  const auto secondDir = dir / "second";
  std::filesystem::create_directories(secondDir);
  const std::string pid = std::to_string(feed_->child.Pid());
  agent_.emplace(
      StartAgent(*server_, key_, {"--pid", pid, "--spool-dir", spoolDir.string()}, secondDir));

  json status;
  const bool arrived = server_->WaitFor(
      [&](const json& st) {
        status = st;
        const auto counts = LapCounts(st, serverName_);
        return std::ranges::all_of(held, [&](const auto& lap) { return counts.contains(lap); });
      },
      30s);
  ASSERT_TRUE(arrived) << held.size() << " laps were held; agent stderr:\n" << agent_->Stderr();
  for (const auto& [lap, count] : LapCounts(status, serverName_)) {
    EXPECT_EQ(count, 1) << "driver " << lap.first << " lap " << lap.second;
  }
  EXPECT_EQ(status["duplicateLaps"], 0);
  EXPECT_EQ(status["violationCount"], 0) << status["violations"].dump(2);
  // Confirmed laps leave the spool.
  feed_->child.Signal(SIGSTOP);
  const bool emptied = WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(spoolFile, ec) == 0 && !ec;
      },
      15s);
  EXPECT_TRUE(emptied) << std::filesystem::file_size(spoolFile) << " bytes left in the spool";
}

// A simulator whose process id is known before it runs: a shell that waits on a fifo, then
// becomes simfeed (exec keeps the id). The agent can be told the id in advance, and so attach
// to no simulator of another test.
class DeferredFeed {
 public:
  DeferredFeed(const std::vector<std::string>& args, const std::filesystem::path& dir)
      : gate_(dir / "start-feed") {
    if (::mkfifo(gate_.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the fifo " << gate_;
    std::vector<std::string> argv{"/bin/sh", "-c", R"(read go < "$0" && exec "$@")", gate_.string(),
                                  Binaries().simfeed};
    argv.insert(argv.end(), args.begin(), args.end());
    shell_.emplace(Child::Start(argv, {}, dir, "simfeed-next"));
  }

  pid_t Pid() const { return shell_->Pid(); }

  // Lets it run; the feed once it has announced itself.
  std::optional<Feed> Start() {
    const bool released = WaitUntil(
        [&] {
          // Non-blocking: a shell that died must not hang the test.
          const int fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return false;
          const bool written = ::write(fd, "go\n", 3) == 3;
          ::close(fd);
          return written;
        },
        5s);
    if (!released) {
      ADD_FAILURE() << "the deferred feed is not waiting; stderr: " << shell_->Stderr();
      return std::nullopt;
    }
    return AwaitAnnouncement(std::move(*shell_));
  }

 private:
  std::filesystem::path gate_;
  std::optional<Child> shell_;
};

// A killed feed leaves its shared-memory objects behind: unlinks those it announced.
void UnlinkPublished(const Feed& feed) {
  const auto announced = ParseAnnouncement(feed.firstLine);
  if (!announced) return;
  for (const std::string& name : announced->mappings) {
    ::shm_unlink(("/" + name).c_str());
  }
}

// Messages the service received on the telemetry streams of `sourceID`.
long long TelemetryMessagesFrom(const json& status, const std::string& sourceID) {
  long long messages = 0;
  for (const auto& call : status.value("calls", json::array())) {
    if (call["kind"] == "telemetry" && call["headers"].value("x-source-id", "") == sourceID) {
      messages += Int(call["messages"]);
    }
  }
  return messages;
}

TEST_F(Fault, SimulatorKilledAndStartedAgain) {
  // While an instance exists the agent scans the process list only once a minute, but the
  // connector sees the simulator's memory stand still within seconds and asks for a scan at
  // once: that pass drops the dead process and attaches the new one.
  constexpr auto kNoticeLimit = 15s;
  const auto dir = TestDir("fault-simulator-restart");
  server_ = StartDevServer(key_);
  ASSERT_TRUE(server_);
  auto killed = StartFeed(Rf2Race(33), dir);
  ASSERT_TRUE(killed);
  DeferredFeed next(Rf2Race(34), dir);
  const std::string killedID = fmt::format("rf2:{}", killed->child.Pid());
  const std::string nextID = fmt::format("rf2:{}", next.Pid());
  agent_.emplace(StartAgent(
      *server_, key_,
      {"--pid", std::to_string(killed->child.Pid()), "--pid", std::to_string(next.Pid())}, dir));
  const auto port = AgentStatusPort(*agent_);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForStreaming(*agent_, *port, killedID, 20s));

  killed->child.Signal(SIGKILL);
  const auto killedExit = killed->child.WaitExit(5s);
  UnlinkPublished(*killed);
  ASSERT_TRUE(killedExit);
  auto started = next.Start();
  ASSERT_TRUE(started);

  json instances;
  const bool switched = WaitUntil(
      [&] {
        auto listed = AgentInstances(*port);
        if (!listed) return false;
        instances = *listed;
        return !Lists(instances, killedID) && StreamingServerName(instances, nextID).has_value();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kNoticeLimit));
  ASSERT_TRUE(switched) << "want " << nextID << " streaming and " << killedID
                        << " gone; the agent lists " << instances.dump(2) << "\nagent stderr:\n"
                        << agent_->Stderr();
  EXPECT_TRUE(
      server_->WaitFor([&](const json& st) { return TelemetryMessagesFrom(st, nextID) > 0; }, 10s))
      << "no telemetry of " << nextID << " reached the service";
}

// Torn telemetry writes in a stamps file: the emulator stamps each one as it leaves it.
int TornTelemetryWrites(const std::filesystem::path& stampsFile) {
  int torn = 0;
  for (const simfeed::StampLine& stamp : simfeed::ReadStamps(stampsFile.string())) {
    torn += stamp.stream == "telemetry.torn";
  }
  return torn;
}

TEST_F(Fault, TornRf2WritesAreNeverStreamed) {
  constexpr long long kFrames = 4800;
  constexpr int kMinTornWrites = 50;
  // Every second write of each buffer is torn and left so for a few milliseconds, as a busy
  // plug-in might; the race's seed, drawn anew each run, sets where in the writer's cycle the
  // tearing starts, so no reader passes by being in step with it.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("race seed {}", seed));
  const auto dir = TestDir("fault-torn");
  const auto stamps = dir / "stamps.txt";
  ASSERT_NO_FATAL_FAILURE(StartChain(
      dir, seed,
      {"--torn-writes", "--torn-every", "2", "--torn-hold-ms", "3", "--stamps", stamps.string()},
      {}, 5s));

  const long long seen = At(server_->Get("/latency?limit=0"), {"count"});
  ASSERT_TRUE(server_->WaitFor(
      [&](const json& st) {
        return At(st, {"latency", "count"}) >= seen + kFrames;
      },
      20s))
      << "motion frames stopped flowing; agent stderr:\n"
      << agent_->Stderr();

  // The cars of one read share the agent's read time and the race's elapsed time; two elapsed
  // times in one read are the two halves of a torn write.
  const json latency = server_->Get("/latency?limit=100000");
  std::map<double, std::set<double>> elapsedByRead;
  for (const auto& frame : latency["frames"]) {
    if (frame["serverName"] != serverName_) continue;
    elapsedByRead[frame["sampleTimeMs"].get<double>()].insert(frame["elapsedTime"].get<double>());
  }
  int torn = 0;
  std::string example;
  for (const auto& [readAt, elapsed] : elapsedByRead) {
    if (elapsed.size() > 1 && torn++ == 0) {
      example = fmt::format("the read at {:.3f} ms has elapsed times {}", readAt,
                            fmt::join(elapsed, ", "));
    }
  }
  EXPECT_EQ(torn, 0) << "of " << elapsedByRead.size() << " reads; " << example;

  feed_->child.Stop();  // writes the stamps out
  const int tornWrites = TornTelemetryWrites(stamps);
  fmt::print("{} reads checked; the emulator tore {} telemetry writes\n", elapsedByRead.size(),
             tornWrites);
  EXPECT_GE(tornWrites, kMinTornWrites);
}

}  // namespace
}  // namespace stintra::e2e
