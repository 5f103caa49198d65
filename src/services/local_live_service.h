#pragma once

// What the running simulators show right now, kept in memory for the window: per source one
// session, one timing table, the latest car positions, the latest telemetry samples and each
// driver's completed laps of the session.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "model/model.h"
#include "services/event_coalescer.h"
#include "services/local_live_cache_writer.h"
#include "services/local_live_records.h"
#include "services/shell.h"
#include "stintra/ingest/v1/session.pb.h"

namespace stintra::services {

class LocalCacheService;
class Registry;

struct LocalLiveTelemetryResponse {
  std::optional<std::vector<LocalLiveTelemetrySample>> samples{};
  std::uint64_t nextSeq = 0;
};

// The newest samples of one source, oldest first, in a fixed ring. Each sample links to its
// driver's previous one, so a reader asking for a few drivers never walks the others' and a push
// costs one hash lookup.
class SampleRing {
 public:
  static constexpr std::size_t kCapacity = 5000;

  void Push(LocalLiveTelemetrySample sample);
  std::size_t Size() const { return static_cast<std::size_t>(total_ - First()); }
  // Every sample, oldest first.
  std::vector<LocalLiveTelemetrySample> All() const;
  // Up to `limit` samples with seq > `after`, oldest first; of `drivers` only when not empty.
  std::vector<LocalLiveTelemetrySample> Since(std::uint64_t after,
                                              const std::vector<std::uint64_t>& drivers,
                                              std::size_t limit) const;
  // The samples of `driver` whose time falls in [fromMs, toMs), oldest first.
  std::vector<LocalLiveTelemetrySample> DriverWindow(std::uint64_t driver, std::int64_t fromMs,
                                                     std::int64_t toMs) const;

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  struct Slot {
    LocalLiveTelemetrySample sample;
    std::uint64_t previous = kNone;  // ring index of the driver's previous sample
  };

  std::uint64_t First() const { return total_ > kCapacity ? total_ - kCapacity : 0; }
  const Slot& At(std::uint64_t index) const { return slots_[index % kCapacity]; }
  // The ring indexes of `driver`'s samples held, newest first, while `more` holds.
  template <typename More>
  std::vector<std::uint64_t> DriverIndexes(std::uint64_t driver, More more) const;

  std::vector<Slot> slots_;
  std::uint64_t total_ = 0;  // samples ever pushed; the ring holds [First(), total_)
  // Per driver the ring index of its newest sample; drivers whose samples are all overwritten
  // are forgotten once per turn of the ring.
  std::unordered_map<std::uint64_t, std::uint64_t> newest_;
};

// Each driver's completed laps of one session, oldest first: the newest kMaxLapsPerDriver, so a
// long race costs a bounded amount of memory.
class LapHistory {
 public:
  static constexpr std::size_t kMaxLapsPerDriver = 100;

  // Records `lap` for `driver`; its `pitOut` comes from the driver's previous lap. A repeat of
  // the latest lap number is ignored; a lower one means the driver's count started again (a
  // restarted session), and the history starts again with it.
  void Record(std::uint64_t driver, LocalLiveDriverLap lap);
  // The laps of `driver`, oldest first.
  std::vector<LocalLiveDriverLap> Of(std::uint64_t driver) const;
  // Takes the drivers `older` knows and this one does not (laps seen before a session's name).
  void Absorb(LapHistory&& older);
  void Clear() { drivers_.clear(); }

 private:
  struct DriverLaps {
    std::deque<LocalLiveDriverLap> laps{};
    bool lastInPits = false;  // survives the trimming of the lap it belongs to
  };
  std::map<std::uint64_t, DriverLaps> drivers_;
};

// Thread ownership and locks (taken in this order; events are emitted and cache entries
// queued only after both are released):
//   mapMu_   guards states_ and routes_; observers and getters hold it shared, and
//            a session that creates or merges states, and Reset, hold it exclusively.
//   State::mu guards one source's state; taken while mapMu_ is held (shared), so the
//            observers of different sources never wait for each other.
// Observers run on the connector listener threads, getters on the host's call threads.
class LocalLiveService {
 public:
  static constexpr std::size_t kMaxSamplesPerCall = 1024;

  // Events go to `events` through a coalescer: at most 60 a second per event name.
  LocalLiveService(EventSink& events, base::Clock& clock);
  ~LocalLiveService();
  LocalLiveService(const LocalLiveService&) = delete;
  LocalLiveService& operator=(const LocalLiveService&) = delete;

  // Mirrors snapshots into `cache` from now on (null stops the mirror).
  void SetCacheService(LocalCacheService* cache);

  void ObserveSession(const std::string& sourceID, const model::Session& session);
  void ObserveTelemetry(const std::string& sourceID, const model::Telemetry& telemetry);
  // One tick's samples, oldest first: one lock, one clock reading and one pair of events for
  // the lot.
  void ObserveTelemetryBatch(const std::string& sourceID, std::span<const model::Telemetry> batch);
  void ObserveLapFrame(const std::string& sourceID, const ingest::v1::LapFrame* frame);
  // Forgets every source and starts the sample counter again.
  void Reset();

  nlohmann::json GetSessions() const;
  LocalLiveTable GetTable(const std::string& serverName, const std::string& sourceID) const;
  LocalLivePositions GetPositions(const std::string& serverName, const std::string& sourceID) const;
  LocalLiveTelemetryResponse GetTelemetrySince(const std::string& serverName,
                                               const std::string& sourceID,
                                               const std::vector<std::uint64_t>& drivers,
                                               std::uint64_t after) const;
  // The completed laps of `driver` in the chosen source's current session, oldest first; null
  // when there are none.
  std::optional<std::vector<LocalLiveDriverLap>> GetDriverLaps(const std::string& serverName,
                                                               const std::string& sourceID,
                                                               std::uint64_t driver) const;

  // Blocks until the cache mirror has written what was queued so far.
  void DrainCache() { cacheWriter_.Drain(); }

 private:
  struct State;
  using Key = std::pair<std::string, std::string>;  // (server name, source ID)
  using States = std::map<Key, std::shared_ptr<State>>;

  std::shared_ptr<State> ChooseLocked(const std::string& serverName,
                                      const std::string& sourceID) const;
  std::shared_ptr<State> TelemetryStateLocked(const std::string& sourceID) const;
  std::shared_ptr<State> CreateTelemetryState(const std::string& sourceID);
  // Samples whose source is `sourceId`, all of them.
  void ObserveSourceTelemetry(const std::string& sourceId, std::span<const model::Telemetry> batch);
  static void MergeInto(State& from, State& into);
  // Whether `next` begins a new session where `state` had one.
  static bool SessionRestarted(const State& state, const LocalLiveSession& next,
                               const LocalLiveTable& nextTable);
  std::vector<LocalLiveSession> SessionListLocked() const;
  void QueueSessions(std::optional<std::vector<LocalLiveSession>> sessions);
  void QueueTable(const std::string& sourceID, const std::string& serverName, LocalLiveTable table);
  void QueueChunk(LocalLiveTelemetryChunk chunk);
  std::int64_t NowMs() const { return UnixMs(clock_.Now()); }

  base::Clock& clock_;
  EventCoalescer events_;
  LocalLiveCacheWriter cacheWriter_;

  mutable std::shared_mutex mapMu_;
  States states_;
  // Source ID -> the state of its latest session (or its unnamed state before any), where its
  // telemetry goes.
  std::map<std::string, std::shared_ptr<State>, std::less<>> routes_;
  std::atomic<std::uint64_t> seq_{0};
};

// Binds "LocalLiveService.*".
base::Status RegisterLocalLiveService(Registry& registry, LocalLiveService& service);

}  // namespace stintra::services
