#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "simfeed/race.h"

namespace stintra::simfeed {

struct FeedOptions {
  RaceOptions race;
  // Seconds of race per second of real time: 30 runs a 90-second lap in three seconds.
  double time_scale = 1.0;
  // Wall time of the sample stamps and the pace of Run(); SystemClock() when null.
  base::Clock* clock = nullptr;
  // Appended to every published name so that parallel tests do not collide. For rFactor 2 the
  // default is this process's id, as the plug-in does; elsewhere nothing.
  std::optional<std::string> name_suffix;
};

// When a sample left the emulator: what a latency measurement starts from.
struct SampleStamp {
  std::string_view stream;     // e.g. "telemetry", "car_update"
  std::uint64_t sequence = 0;  // per stream, from 1
  int car = -1;                // the car of a per-car datagram
  double session_time = 0;     // the model's session time the sample shows
  base::WallTime written;      // clock time right after the write
};
using StampSink = std::function<void(const SampleStamp&)>;

// The race as published at the current feed time: what a reader should have decoded.
struct RaceSnapshot {
  double feed_time = 0;
  SessionSample session;
  std::vector<CarTiming> timing;  // by car index
  std::vector<CarSample> cars;    // by car index
};

// One simulator's way of publishing the race. Each stream (a buffer, a page, a datagram kind)
// is written at its own period of real time; the model runs `time_scale` times faster.
// A publisher is used from one thread at a time; while Run() runs, it owns the publisher.
class Publisher {
 public:
  virtual ~Publisher() = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Moves real time on by `dt`: the model advances by dt × time scale, pending input is
  // answered, and every stream whose period has come round is written once (missed periods
  // are skipped, not caught up). The first Step writes every stream.
  void Step(base::Duration dt);
  // Writes every stream now from the model at the current time.
  void WriteFrame();
  // Steps in real time on the clock until the context ends.
  base::Status Run(const base::Context& ctx);

  const Race& Model() const { return race_; }
  double FeedTime() const { return feed_time_; }
  RaceSnapshot Truth() const;

  // "rf2", "iracing", "ac" or "acserver".
  virtual std::string_view Kind() const = 0;
  // The shared-memory names or the UDP endpoint this publisher writes.
  virtual std::vector<std::string> Names() const = 0;

  std::optional<SampleStamp> LastStamp(std::string_view stream) const;
  // Called on the publishing thread after every write.
  void SetStampSink(StampSink sink) { sink_ = std::move(sink); }

 protected:
  struct StreamPlan {
    std::string name;
    base::Duration period;  // zero: only written when asked for
  };
  Publisher(const FeedOptions& options, std::vector<StreamPlan> streams);

  // Writes stream `index` from the model at FeedTime().
  virtual void Write(std::size_t index) = 0;
  // Handles input that arrived since the last step (requests to a server).
  virtual void Poll() {}
  // How often Run() steps; the shortest stream period unless a publisher needs more.
  virtual base::Duration PollPeriod() const;

  void SetPeriod(std::size_t index, base::Duration period);
  // Records that stream `index` was just written.
  void Stamp(std::size_t index, int car = -1);
  // Records that a write of stream `index` was just left half done, on "<stream>.torn".
  void StampTorn(std::size_t index);
  // Real time stepped through so far.
  base::Duration Elapsed() const { return elapsed_; }
  base::Clock& GetClock() const { return *clock_; }
  const FeedOptions& Options() const { return options_; }
  // Samples every car at the current feed time.
  std::vector<CarSample> SampleAll() const;

 private:
  struct Stream {
    StreamPlan plan;
    base::Duration next_due{0};
    std::uint64_t sequence = 0;
    std::optional<SampleStamp> last;
    std::string torn_name;  // "<name>.torn"
    std::uint64_t torn_sequence = 0;
  };

  FeedOptions options_;
  base::Clock* clock_;
  Race race_;
  std::vector<Stream> streams_;
  base::Duration elapsed_{0};
  double feed_time_ = 0;
  StampSink sink_;
};

}  // namespace stintra::simfeed
