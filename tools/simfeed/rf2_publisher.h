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
  // Publish as Le Mans Ultimate's own interface: one "LMU_Data" mapping (and the game's lock
  // mapping) instead of the plug-in's four buffers; telemetry at 50 Hz, scoring at 5 Hz.
  bool lmu_data = false;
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

  std::string_view Kind() const override { return rf2_.lmu_data ? "lmu" : "rf2"; }
  std::vector<std::string> Names() const override;
  // The live bytes of one buffer, as a reader maps them.
  std::span<const std::byte> View(Buffer buffer) const {
    return buffers_[static_cast<std::size_t>(buffer)].shm.Data();
  }

 private:
  // The progress of one stream's writes.
  struct WriteState {
    std::uint32_t version = 0;
    std::uint64_t writes = 0;
    bool pending = false;  // a torn write is waiting to be finished
    int hold_left = 0;
    base::Duration finish_at{0};  // with a timed hold: when the torn write is finished
  };
  struct Mapped {
    ShmWriter shm;
    std::vector<std::byte> scratch;  // the body is composed here, then copied in one go
    WriteState w;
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
  // Whether the torn write pending in `w` is still to be left as it is.
  bool HoldingTornWrite(const WriteState& w) const;
  // Whether this write of a stream is one to leave torn.
  bool TearThisWrite(WriteState& w) const;
  // The write state of stream `index`.
  WriteState& StreamWrite(std::size_t index);
  // Le Mans Ultimate: the events and paths a running game has already published.
  void StartLmu();
  // Le Mans Ultimate: renders stream `index` and copies its block in under the game's lock.
  void WriteLmu(std::size_t index);
  bool CommitLmu(std::size_t index, std::size_t from, std::size_t to);
  std::size_t RenderLmuTelemetry(Bytes out, const std::vector<CarSample>& cars,
                                 const std::vector<CarTiming>& timing);
  // Copies `used` bytes of the composed body in with the plug-in's counter protocol; false
  // when the write was left torn.
  bool Commit(Buffer buffer, std::size_t used);
  std::size_t RenderTelemetry(Bytes out, const std::vector<CarSample>& cars,
                              const std::vector<CarTiming>& timing);
  // One car's telemetry record at `at`, in the member layout `kVeh`.
  template <const auto& kVeh>
  void PutCar(Bytes out, std::size_t at, std::size_t car, const CarSample& s,
              const CarTiming& t) const;
  // The scoring info at `info` and the scored vehicles from `vehicles` on; returns the end.
  std::size_t RenderScoring(Bytes out, std::size_t info, std::size_t vehicles,
                            const std::vector<CarSample>& cars,
                            const std::vector<CarTiming>& timing, const SessionSample& session);
  std::size_t RenderExtended(Bytes out, const SessionSample& session,
                             const std::vector<CarTiming>& timing);
  std::size_t RenderWeather(Bytes out, const SessionSample& session);
  void CollectImpacts();
  bool ServerMode() const;

  Rf2Options rf2_;
  std::vector<Mapped> buffers_;             // Le Mans Ultimate: the data mapping, then the lock
  std::array<WriteState, 2> lmu_writes_{};  // Le Mans Ultimate: telemetry, scoring
  std::vector<Texts> texts_;
  std::vector<Impact> impacts_;
  std::uint64_t event_cursor_ = 0;
  double yellow_since_ = -1;
  std::uint64_t session_started_ticks_ = 0;
};

}  // namespace stintra::simfeed
