// Discovery against real processes: the emulator runs under each simulator's executable name
// and the system's own process list finds it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/ac/ac_connector.h"
#include "connectors/iracing/connector.h"
#include "monitor/monitor.h"
#include "monitor/test_support.h"

extern char** environ;

namespace stintra::monitor {
namespace {

using testing::FakeConnector;
using testing::LogWatch;
using namespace std::chrono_literals;

// One emulator process; stopped and reaped on destruction.
class Emulator {
 public:
  // Runs `simfeed <kind> <args...>` and waits for its first line, which it prints once it runs
  // under the simulator's name and publishes.
  static std::unique_ptr<Emulator> Start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> argv_text = {STINTRA_SIMFEED_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, STINTRA_SIMFEED_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    auto emulator = std::unique_ptr<Emulator>(new Emulator(pid, fds[0]));
    if (!emulator->ReadFirstLine()) return nullptr;
    return emulator;
  }

  ~Emulator() { Stop(); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  const std::string& first_line() const { return line_; }

 private:
  Emulator(pid_t pid, int out) : pid_(pid), out_(out) {}

  bool ReadFirstLine() {
    while (line_.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      line_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_;
  int out_;
  std::string line_;
};

bool Has(const std::vector<InstanceStatus>& statuses, const std::string& source_id) {
  return std::ranges::any_of(statuses, [&](const auto& s) { return s.SourceID == source_id; });
}

TEST(MonitorProcessTest, FindsEmulatedSimulatorsAndDropsTheOneThatEnds) {
  // The fixed iRacing and AC names get a suffix of this test's own, so that emulators of other
  // tests running at the same time do not collide with these.
  const std::string suffix = "-monitor-test-" + std::to_string(::getpid());
  auto rf2 = Emulator::Start({"rf2", "--cars", "2"});
  auto iracing = Emulator::Start({"iracing", "--cars", "2", "--suffix", suffix});
  auto ac = Emulator::Start({"ac", "--cars", "2", "--suffix", suffix});
  ASSERT_TRUE(rf2 && iracing && ac);

  base::ManualClock clock;
  Monitor monitor(MonitorOptions{.clock = &clock, .newConnector = [](Game, std::uint32_t) {
                                   return std::make_shared<FakeConnector>();
                                 }});
  const std::string rf2_id = "rf2:" + std::to_string(rf2->pid());
  const std::string iracing_id = "iracing:" + std::to_string(iracing->pid());
  const std::string ac_id = "ac:" + std::to_string(ac->pid());

  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  auto found = monitor.GetInstances();
  EXPECT_TRUE(Has(found, rf2_id)) << rf2->first_line();
  EXPECT_TRUE(Has(found, iracing_id)) << iracing->first_line();
  EXPECT_TRUE(Has(found, ac_id)) << ac->first_line();

  const std::uint32_t iracing_pid = iracing->pid();
  iracing->Stop();
  LogWatch logs;
  ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
  auto after = monitor.GetInstances();
  EXPECT_TRUE(Has(after, rf2_id));
  EXPECT_FALSE(Has(after, iracing_id));
  EXPECT_TRUE(Has(after, ac_id));
  EXPECT_EQ(logs.Matching("instance removed iRacingSim64DX11.exe, with pid: " +
                          std::to_string(iracing_pid))
                .size(),
            1u);
  for (const auto* kept : {rf2.get(), ac.get()}) {
    EXPECT_TRUE(logs.Matching(", with pid: " + std::to_string(kept->pid())).empty());
  }
}

// Counts the records of each source that reach the handlers.
class RecordCounts {
 public:
  struct Count {
    int sessions = 0;
    int telemetry = 0;
  };

  HandlerFactory Factory() {
    return [this](const Instance& instance) -> std::shared_ptr<DataHandler> {
      return std::make_shared<Handler>(*this, instance.SourceID());
    };
  }
  Count Of(const std::string& source_id) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(source_id);
    return it == counts_.end() ? Count{} : it->second;
  }
  // Waits (real time, bounded) until each source has more than `after` of both kinds.
  bool WaitBeyond(const std::map<std::string, Count>& after) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& [id, floor] : after) {
        auto it = counts_.find(id);
        if (it == counts_.end() || it->second.sessions <= floor.sessions ||
            it->second.telemetry <= floor.telemetry) {
          return false;
        }
      }
      return true;
    });
  }

 private:
  class Handler final : public DataHandler {
   public:
    Handler(RecordCounts& counts, std::string id) : counts_(counts), id_(std::move(id)) {}
    void HandleSession(const model::Session&) override { counts_.Add(id_, 1, 0); }
    void HandleTelemetry(const model::Telemetry&) override { counts_.Add(id_, 0, 1); }

   private:
    RecordCounts& counts_;
    const std::string id_;
  };

  void Add(const std::string& id, int sessions, int telemetry) {
    {
      std::lock_guard lock(mu_);
      counts_[id].sessions += sessions;
      counts_[id].telemetry += telemetry;
    }
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Count> counts_;
};

TEST(MonitorProcessTest, RecordsFlowThroughTheRealConnectorsUntilTheProcessEnds) {
  const std::string suffix = "-monitor-flow-" + std::to_string(::getpid());
  auto rf2 = Emulator::Start({"rf2", "--cars", "3"});
  auto iracing = Emulator::Start({"iracing", "--cars", "3", "--suffix", suffix});
  auto ac = Emulator::Start({"ac", "--cars", "3", "--suffix", suffix});
  ASSERT_TRUE(rf2 && iracing && ac);

  base::Clock& clock = base::SystemClock();
  const ConnectorFactory defaults = DefaultConnectors(clock);
  RecordCounts counts;
  {
    Monitor monitor(MonitorOptions{
        .clock = &clock,
        // rF2 names carry the process ID, so its default connector finds the emulator; the
        // other two read this test's names.
        .newConnector = [&](Game game,
                            std::uint32_t pid) -> std::shared_ptr<connectors::Connector> {
          switch (game) {
            case Game::kIRacing:
              return std::make_shared<connectors::iracing::IRacingConnector>(
                  clock, connectors::iracing::Options{
                             .MappingName = connectors::iracing::kMappingName + suffix});
            case Game::kAC:
              return std::make_shared<connectors::ac::ACConnector>(
                  connectors::ac::PageNames::WithSuffix(suffix), clock);
            default:
              return defaults(game, pid);
          }
        }});
    monitor.AddHandlerFactory(counts.Factory());
    const std::string rf2_id = "rf2:" + std::to_string(rf2->pid());
    const std::string iracing_id = "iracing:" + std::to_string(iracing->pid());
    const std::string ac_id = "ac:" + std::to_string(ac->pid());

    ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
    ASSERT_TRUE(counts.WaitBeyond({{rf2_id, {}}, {iracing_id, {}}, {ac_id, {}}}))
        << "rf2 " << counts.Of(rf2_id).sessions << "/" << counts.Of(rf2_id).telemetry
        << ", iracing " << counts.Of(iracing_id).sessions << "/" << counts.Of(iracing_id).telemetry
        << ", ac " << counts.Of(ac_id).sessions << "/" << counts.Of(ac_id).telemetry;

    iracing->Stop();
    ASSERT_TRUE(monitor.DiscoverInstances(base::Context::Background()));
    EXPECT_FALSE(Has(monitor.GetInstances(), iracing_id));
    // Its listener is gone: nothing more arrives for it, while the others go on.
    const auto ended = counts.Of(iracing_id);
    EXPECT_TRUE(counts.WaitBeyond({{rf2_id, counts.Of(rf2_id)}, {ac_id, counts.Of(ac_id)}}));
    EXPECT_EQ(counts.Of(iracing_id).telemetry, ended.telemetry);
    EXPECT_EQ(counts.Of(iracing_id).sessions, ended.sessions);
  }
}

}  // namespace
}  // namespace stintra::monitor
