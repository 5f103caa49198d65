// Stop joins everything the runtime started: with a real rFactor 2 connector reading shared
// memory, a dedicated server over UDP and ingest senders trying to connect, a stopped runtime
// leaves no thread, socket or mapping behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/wait_group.h"
#include "connectors/acsp/udp.h"
#include "runtime/ingest_sender_factory.h"
#include "runtime/runtime.h"
#include "runtime/test_fakes.h"
#include "simfeed/rf2_publisher.h"

namespace stintra::runtime {
namespace {

using namespace std::chrono_literals;
using testing::DownTo;
using testing::ThreadCount;

int Sockets() {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:");
  }
  return n;
}

int Mappings(std::string_view needle) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    n += line.find(needle) != std::string::npos;
  return n;
}

TEST(RuntimeStop, LeavesNoThreadSocketOrMappingBehind) {
  // This process plays an rFactor 2 dedicated server: the plug-in's buffers carry its pid.
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  simfeed::FeedOptions feed;
  feed.race.cars = 4;
  feed.time_scale = 30;
  feed.name_suffix = std::to_string(pid);
  auto publisher = simfeed::Rf2Publisher::Create(feed);
  ASSERT_TRUE(publisher) << publisher.error().Message();
  auto [feedCtx, stopFeed] = base::WithCancel(base::Context::Background());
  base::TaskGroup feeding;
  feeding.Go("feeder", [&, c = feedCtx] { (void)(*publisher)->Run(c); });

  auto server = connectors::acsp::UdpSocket::Listen(0);
  ASSERT_TRUE(server);
  // A port nothing listens on: the senders keep trying to connect until stopped.
  auto closed = connectors::acsp::UdpSocket::Listen(0);
  const std::string unreachable = "127.0.0.1:" + std::to_string((*closed)->LocalAddress().Port);
  closed->reset();

  const int threads = ThreadCount();
  const int sockets = Sockets();
  const int mappings = Mappings("rFactor2SMMP");

  monitor::MonitorOptions m;
  m.listProcesses = [pid](const std::vector<std::string>&) {
    return base::Result<syscalls::ProcessesByName>(
        syscalls::ProcessesByName{{"rFactor2 Dedicated.exe", {pid}}});
  };
  Config config;
  config.APIKey = "key";
  config.Ingest.URL = unreachable;
  config.Ingest.TLS = false;
  config.ACSP = {{.Name = "club",
                  .ListenUDPPort = 0,
                  .ServerAddress = "127.0.0.1:" + std::to_string((*server)->LocalAddress().Port)}};
  auto rt = Runtime::New(
      {WithSenderFactory(NewIngestSenderFactory("test", config.Ingest, config.APIKey)),
       WithAuthProbe([](const auto&, const auto&, const auto&) { return base::Status(); }),
       WithClock(base::SystemClock()), WithMonitorOptions(m)},
      config);
  ASSERT_TRUE(rt);

  std::mutex mu;
  std::condition_variable changed;
  bool streaming = false;
  (*rt)->Monitor().AddOnInstancesChanged([&](const std::vector<monitor::InstanceStatus>& list) {
    for (const auto& s : list) {
      if (s.SourceID == "rf2:" + std::to_string(pid) && s.Streaming) {
        std::lock_guard lock(mu);
        streaming = true;
        changed.notify_all();
      }
    }
  });
  ASSERT_TRUE((*rt)->Start(base::Context::Background()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return streaming; }))
        << "the rFactor 2 instance never streamed";
  }
  EXPECT_GT(ThreadCount(), threads);
  EXPECT_GT(Mappings("rFactor2SMMP"), mappings);

  (*rt)->Stop();

  EXPECT_TRUE(DownTo(ThreadCount, threads))
      << ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(DownTo(Sockets, sockets)) << Sockets() << " sockets, " << sockets << " before";
  EXPECT_EQ(Mappings("rFactor2SMMP"), mappings);

  stopFeed();
  feeding.Wait();
}

}  // namespace
}  // namespace stintra::runtime
