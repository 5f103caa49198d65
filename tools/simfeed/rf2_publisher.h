#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "simfeed/publisher.h"
#include "simfeed/rf2_layout.h"
#include "simfeed/shm_writer.h"

namespace stintra::simfeed {

struct Rf2Options {
  // 0 single player, 1 dedicated server, 2 client, 3 server and client. Server modes publish
  // the reduced telemetry a server has of remote cars.
  rf2::GameMode game_mode = rf2::GameMode::kServer;
  // Every `torn_every`-th write of each buffer bumps the begin counter, writes half of the
  // body and then leaves the buffer like that for `torn_hold` of that buffer's periods before
  // finishing the write and bumping the end counter.
  // When `torn_hold_time` is above zero, a torn write is finished that long after it began
  // instead (a real plug-in's torn window is microseconds). The first torn write of each buffer
  // comes after a number of writes drawn from the race's seed, so the tearing starts at a
  // phase of its own. The start of every torn write is stamped on "<stream>.torn".
  bool torn_writes = false;
  int torn_every = 10;
  int torn_hold = 2;
  base::Duration torn_hold_time{0};
  int player = 0;  // the car driven at this seat (client modes)
  std::string server_name = "Simfeed Endurance Server";
  std::uint16_t server_port = 64297;
};

// The rFactor 2 shared-memory map plug-in: telemetry at 50 Hz, scoring and extended at 5 Hz,
// weather at 1 Hz, each buffer under its name followed by the name suffix (by default the
// process id, as a dedicated server's plug-in names them; empty for the game's bare names).
class Rf2Publisher final : public Publisher {
 public:
  enum class Buffer : std::size_t { kTelemetry, kScoring, kExtended, kWeather };
  static constexpr std::size_t kBufferCount = 4;

  static base::Result<std::unique_ptr<Rf2Publisher>> Create(const FeedOptions& options,
                                                            Rf2Options rf2 = {});

  std::string_view Kind() const override { return "rf2"; }
  std::vector<std::string> Names() const override;
  // The live bytes of one buffer, as a reader maps them.
  std::span<const std::byte> View(Buffer buffer) const {
    return buffers_[static_cast<std::size_t>(buffer)].shm.Data();
  }

 private:
  struct Mapped {
    ShmWriter shm;
    std::vector<std::byte> scratch;  // the body is composed here, then copied in one go
    std::uint32_t version = 0;
    std::uint64_t writes = 0;
    bool pending = false;  // a torn write is waiting to be finished
    int hold_left = 0;
    base::Duration finish_at{0};  // with a timed hold: when the torn write is finished
  };
  // Entrant texts in the simulator's code page.
  struct Texts {
    std::string driver, vehicle, car_class, team;
  };
  struct Impact {
    double time = 0;
    double magnitude = 0;
    Vec3d pos;
  };

  Rf2Publisher(const FeedOptions& options, Rf2Options rf2, std::vector<Mapped> buffers);

  void Write(std::size_t index) override;
  // Finishes the torn writes whose timed hold has passed.
  void Poll() override;
  base::Duration PollPeriod() const override;
  // Whether the torn write pending in `m` is still to be left as it is.
  bool HoldingTornWrite(const Mapped& m) const;
  // Copies `used` bytes of the composed body in with the plug-in's counter protocol; false
  // when the write was left torn.
  bool Commit(Buffer buffer, std::size_t used);
  std::size_t RenderTelemetry(Bytes out, const std::vector<CarSample>& cars,
                              const std::vector<CarTiming>& timing);
  std::size_t RenderScoring(Bytes out, const std::vector<CarSample>& cars,
                            const std::vector<CarTiming>& timing, const SessionSample& session);
  std::size_t RenderExtended(Bytes out, const SessionSample& session,
                             const std::vector<CarTiming>& timing);
  std::size_t RenderWeather(Bytes out, const SessionSample& session);
  void CollectImpacts();
  bool ServerMode() const;

  Rf2Options rf2_;
  std::vector<Mapped> buffers_;
  std::vector<Texts> texts_;
  std::vector<Impact> impacts_;
  std::uint64_t event_cursor_ = 0;
  double yellow_since_ = -1;
  std::uint64_t session_started_ticks_ = 0;
};

}  // namespace stintra::simfeed
