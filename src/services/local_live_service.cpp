#include "services/local_live_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "convert/live.h"
#include "services/local_live_json.h"
#include "services/registry.h"

namespace stintra::services {

using nlohmann::json;

namespace {

constexpr std::int64_t kBucketMs = 5000;
constexpr base::Duration kPositionsCachePeriod = std::chrono::seconds(1);

const json& EmptyObject() {
  static const json kEmpty = json::object();
  return kEmpty;
}

// Texts in the records are valid UTF-8 already; a stray byte must still never throw.
std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t BucketStart(std::int64_t timeMs) {
  const std::int64_t q = timeMs / kBucketMs;
  return (timeMs % kBucketMs < 0 ? q - 1 : q) * kBucketMs;
}

LocalLivePosition PositionOf(const model::Telemetry& t) {
  const double speed =
      std::sqrt(t.LocalVelocity.X * t.LocalVelocity.X + t.LocalVelocity.Y * t.LocalVelocity.Y +
                t.LocalVelocity.Z * t.LocalVelocity.Z);
  return LocalLivePosition{t.DriverID,
                           static_cast<float>(t.Position.X),
                           static_cast<float>(t.Position.Z),
                           static_cast<float>(t.Euler.Yaw),
                           static_cast<float>(speed),
                           t.LapNumber < 0 ? 0U : static_cast<std::uint32_t>(t.LapNumber)};
}

std::uint32_t MostLaps(const LocalLiveTable& table) {
  std::uint32_t most = 0;
  if (!table.drivers) return most;
  for (const auto& d : *table.drivers) {
    most = std::max(most, d.laps);
  }
  return most;
}

}  // namespace

// ---- SampleRing ---------------------------------------------------------------------------

void SampleRing::Push(LocalLiveTelemetrySample sample) {
  const std::uint64_t index = total_++;
  auto [newest, fresh] = newest_.try_emplace(sample.driverId, index);
  const std::uint64_t previous = fresh ? kNone : std::exchange(newest->second, index);
  if (slots_.size() < kCapacity) {
    slots_.push_back({std::move(sample), previous});
  } else {
    slots_[index % kCapacity] = {std::move(sample), previous};
  }
  // Once per turn of the ring, forget the drivers whose samples have all been overwritten.
  if (total_ % kCapacity == 0) {
    const std::uint64_t first = First();
    std::erase_if(newest_, [first](const auto& entry) { return entry.second < first; });
  }
}

template <typename More>
std::vector<std::uint64_t> SampleRing::DriverIndexes(std::uint64_t driver, More more) const {
  std::vector<std::uint64_t> out;
  const auto it = newest_.find(driver);
  if (it == newest_.end()) return out;
  const std::uint64_t first = First();
  for (std::uint64_t index = it->second; index != kNone && index >= first && more(index);
       index = At(index).previous) {
    out.push_back(index);
  }
  return out;
}

std::vector<LocalLiveTelemetrySample> SampleRing::All() const {
  std::vector<LocalLiveTelemetrySample> out;
  out.reserve(Size());
  for (std::uint64_t i = First(); i < total_; ++i) {
    out.push_back(At(i).sample);
  }
  return out;
}

std::vector<LocalLiveTelemetrySample> SampleRing::Since(std::uint64_t after,
                                                        const std::vector<std::uint64_t>& drivers,
                                                        std::size_t limit) const {
  std::vector<std::uint64_t> picked;  // ring indexes, in seq order once sorted
  const std::uint64_t first = First();
  const auto newer = [this, after](std::uint64_t index) { return At(index).sample.seq > after; };
  if (drivers.empty()) {
    // Sequence numbers rise along the ring: find the first newer one by halving.
    std::uint64_t lo = first;
    std::uint64_t hi = total_;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (newer(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    for (std::uint64_t i = lo; i < total_ && picked.size() < limit; ++i) {
      picked.push_back(i);
    }
  } else {
    const std::set<std::uint64_t> wanted(drivers.begin(), drivers.end());
    for (const std::uint64_t driver : wanted) {
      std::vector<std::uint64_t> indexes = DriverIndexes(driver, newer);
      // Newest first: the oldest `limit` of them are the last ones.
      const std::size_t keep = std::min(limit, indexes.size());
      picked.insert(picked.end(), indexes.end() - static_cast<std::ptrdiff_t>(keep), indexes.end());
    }
    std::sort(picked.begin(), picked.end());
    if (picked.size() > limit) picked.resize(limit);
  }
  std::vector<LocalLiveTelemetrySample> out;
  out.reserve(picked.size());
  for (const std::uint64_t index : picked) {
    out.push_back(At(index).sample);
  }
  return out;
}

std::vector<LocalLiveTelemetrySample> SampleRing::DriverWindow(std::uint64_t driver,
                                                               std::int64_t fromMs,
                                                               std::int64_t toMs) const {
  std::vector<LocalLiveTelemetrySample> out;
  const std::vector<std::uint64_t> indexes =
      DriverIndexes(driver, [](std::uint64_t /*index*/) { return true; });
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    const auto& sample = At(*it).sample;
    if (sample.timeMs > 0 && sample.timeMs >= fromMs && sample.timeMs < toMs) {
      out.push_back(sample);
    }
  }
  return out;
}

// ---- LapHistory ---------------------------------------------------------------------------

void LapHistory::Record(std::uint64_t driver, LocalLiveDriverLap lap) {
  auto& entry = drivers_[driver];
  if (!entry.laps.empty()) {
    const std::uint32_t latest = entry.laps.back().lapNumber;
    if (lap.lapNumber == latest) return;
    if (lap.lapNumber < latest) entry = DriverLaps{};
  }
  lap.pitOut = entry.lastInPits;
  entry.lastInPits = lap.pitIn;
  entry.laps.push_back(std::move(lap));
  if (entry.laps.size() > kMaxLapsPerDriver) entry.laps.pop_front();
}

std::vector<LocalLiveDriverLap> LapHistory::Of(std::uint64_t driver) const {
  const auto it = drivers_.find(driver);
  if (it == drivers_.end()) return {};
  return {it->second.laps.begin(), it->second.laps.end()};
}

void LapHistory::Absorb(LapHistory&& older) {
  for (auto& [driver, laps] : older.drivers_) {
    drivers_.try_emplace(driver, std::move(laps));
  }
  older.drivers_.clear();
}

// ---- LocalLiveService -----------------------------------------------------------------------

struct LocalLiveService::State {
  explicit State(Key k) : key(std::move(k)) {}

  const Key key;
  std::mutex mu;  // guards everything below (see the header's lock order)
  LocalLiveSession session{};
  LocalLiveTable table{};
  bool hasSession = false;
  struct Driver {
    LocalLivePosition position;
    // The start of the 5-second bucket the driver's latest sample fell in; the bucket is
    // mirrored to the cache once, when the driver's samples move on to the next one.
    std::int64_t openBucket = 0;
  };
  // Every driver that sent telemetry, unordered (readers sort the few they return).
  std::unordered_map<std::uint64_t, Driver> drivers{};
  SampleRing ring{};
  LapHistory laps{};
  std::optional<base::Instant> lastPositionsCache{};

  // The positions of every driver, by driver identifier.
  std::vector<LocalLivePosition> SortedPositions() const {
    std::vector<LocalLivePosition> out;
    out.reserve(drivers.size());
    for (const auto& [id, driver] : drivers) {
      out.push_back(driver.position);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.driverId < b.driverId; });
    return out;
  }
};

LocalLiveService::LocalLiveService(EventSink& events, base::Clock& clock)
    : clock_(clock), events_(events, clock), cacheWriter_(clock) {}

LocalLiveService::~LocalLiveService() = default;

void LocalLiveService::SetCacheService(LocalCacheService* cache) {
  cacheWriter_.SetCache(cache);
}

std::shared_ptr<LocalLiveService::State> LocalLiveService::ChooseLocked(
    const std::string& serverName, const std::string& sourceID) const {
  if (!sourceID.empty()) {
    const auto it = states_.find(Key{serverName, sourceID});
    return it != states_.end() ? it->second : nullptr;
  }
  // The smallest source ID under that server name.
  const auto it = states_.lower_bound(Key{serverName, std::string()});
  return it != states_.end() && it->first.first == serverName ? it->second : nullptr;
}

std::shared_ptr<LocalLiveService::State> LocalLiveService::TelemetryStateLocked(
    const std::string& sourceID) const {
  const auto it = routes_.find(sourceID);
  return it != routes_.end() ? it->second : nullptr;
}

std::shared_ptr<LocalLiveService::State> LocalLiveService::CreateTelemetryState(
    const std::string& sourceID) {
  std::unique_lock lock(mapMu_);
  if (auto state = TelemetryStateLocked(sourceID)) return state;
  const Key key{std::string(), sourceID};
  auto& state = states_[key];
  if (!state) state = std::make_shared<State>(key);
  routes_[sourceID] = state;
  return state;
}

void LocalLiveService::MergeInto(State& from, State& into) {
  into.laps.Absorb(std::move(from.laps));
  for (const auto& [id, driver] : from.drivers) {
    into.drivers.try_emplace(id, driver);
  }
  // Both rings rise in seq; the merge keeps that order and the newest samples.
  auto older = from.ring.All();
  auto newer = into.ring.All();
  std::vector<LocalLiveTelemetrySample> merged;
  merged.reserve(older.size() + newer.size());
  std::merge(std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()),
             std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()),
             std::back_inserter(merged),
             [](const auto& a, const auto& b) { return a.seq < b.seq; });
  const std::size_t skip =
      merged.size() > SampleRing::kCapacity ? merged.size() - SampleRing::kCapacity : 0;
  SampleRing ring;
  for (std::size_t i = skip; i < merged.size(); ++i) {
    ring.Push(std::move(merged[i]));
  }
  into.ring = std::move(ring);
}

bool LocalLiveService::SessionRestarted(const State& state, const LocalLiveSession& next,
                                        const LocalLiveTable& nextTable) {
  // The session clock cannot tell (some simulators count it down); a change of track or
  // session type, or lap counts back at zero, can.
  return state.session.trackName != next.trackName ||
         state.session.sessionType != next.sessionType ||
         (MostLaps(state.table) > 0 && MostLaps(nextTable) == 0);
}

std::vector<LocalLiveSession> LocalLiveService::SessionListLocked() const {
  std::vector<LocalLiveSession> sessions;
  for (const auto& [key, state] : states_) {  // ordered by server name, then source ID
    std::lock_guard lock(state->mu);
    if (!state->session.serverName.empty()) sessions.push_back(state->session);
  }
  return sessions;
}

void LocalLiveService::ObserveSession(const std::string& sourceID, const model::Session& session) {
  const model::Session* source = &session;
  model::Session filled;
  if (session.SourceID.empty()) {
    filled = session;
    filled.SourceID = sourceID;
    source = &filled;
  }
  const base::WallTime now = clock_.Now();
  LocalLiveSession live = SessionFromLive(convert::LiveSessionFromModel(*source));
  live.lastUpdatedMs = UnixMs(now);
  const std::string serverName = live.serverName;
  const std::string sourceId = live.sourceId;

  LocalLiveTable table;
  const auto liveTable = convert::LiveTableFromModel(*source, now);
  if (liveTable.drivers_size() > 0) {
    table.drivers.emplace();
    table.drivers->reserve(static_cast<std::size_t>(liveTable.drivers_size()));
    for (const auto& driver : liveTable.drivers()) {
      table.drivers->push_back(TableDriverFromLive(driver));
    }
  }
  if (!serverName.empty() || !sourceId.empty()) {
    table.sessionId = "local:" + sourceId + ":" + serverName + ":" + live.trackKey;
  }

  std::vector<LocalLiveSession> sessions;
  {
    std::unique_lock lock(mapMu_);  // no state lock needed: every state user holds mapMu_
    const Key key{serverName, sourceId};
    auto& state = states_[key];
    if (!state) state = std::make_shared<State>(key);
    // Laps belong to one session: a restart on the same server starts their history again.
    if (state->hasSession && SessionRestarted(*state, live, table)) state->laps.Clear();
    if (!serverName.empty()) {
      // Telemetry that came before the first named session stays available.
      const auto unnamed = states_.find(Key{std::string(), sourceId});
      if (unnamed != states_.end()) {
        MergeInto(*unnamed->second, *state);
        states_.erase(unnamed);
      }
    }
    routes_[sourceId] = state;
    state->hasSession = true;
    state->session = live;
    state->table = table;
    sessions = SessionListLocked();
  }
  json payload = live;
  events_.Emit("local-live:sessions", payload);
  events_.Emit("local-live:table", EmptyObject());
  QueueSessions(std::move(sessions));
  QueueTable(sourceId, serverName, std::move(table));
}

void LocalLiveService::ObserveTelemetry(const std::string& sourceID,
                                        const model::Telemetry& telemetry) {
  ObserveTelemetryBatch(sourceID, std::span(&telemetry, 1));
}

void LocalLiveService::ObserveTelemetryBatch(const std::string& sourceID,
                                             std::span<const model::Telemetry> batch) {
  const auto sourceOf = [&sourceID](const model::Telemetry& t) -> const std::string& {
    return t.SourceID.empty() ? sourceID : t.SourceID;
  };
  // A tick comes from one source; should samples of several arrive together, each run of one
  // source is observed on its own.
  while (!batch.empty()) {
    const std::string& sourceId = sourceOf(batch.front());
    std::size_t run = 1;
    while (run < batch.size() && sourceOf(batch[run]) == sourceId) {
      ++run;
    }
    ObserveSourceTelemetry(sourceId, batch.first(run));
    batch = batch.subspan(run);
  }
}

void LocalLiveService::ObserveSourceTelemetry(const std::string& sourceId,
                                              std::span<const model::Telemetry> batch) {
  const std::int64_t nowMs = NowMs();
  struct Converted {
    LocalLiveTelemetrySample sample;
    LocalLivePosition position;
    std::int64_t bucket = 0;
  };
  std::vector<Converted> converted(batch.size());  // outside every lock
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Converted& c = converted[i];
    FillSample(batch[i], nowMs, c.sample);
    c.position = PositionOf(batch[i]);
    c.bucket = BucketStart(c.sample.timeMs);
  }

  std::optional<LocalLivePositions> positions;
  std::vector<LocalLiveTelemetryChunk> chunks;
  Key key;
  for (bool created = false;; created = true) {
    std::shared_lock lock(mapMu_);
    auto state = TelemetryStateLocked(sourceId);
    if (!state) {
      lock.unlock();
      if (created) return;  // a reset raced the creation; drop these samples
      CreateTelemetryState(sourceId);
      continue;
    }
    std::lock_guard stateLock(state->mu);
    std::uint64_t seq = seq_.fetch_add(converted.size(), std::memory_order_relaxed);
    for (Converted& c : converted) {
      const std::uint64_t id = c.sample.driverId;
      c.sample.seq = ++seq;
      auto [entry, fresh] = state->drivers.try_emplace(id);
      State::Driver& driver = entry->second;
      driver.position = c.position;
      if (fresh) driver.openBucket = c.bucket;
      // A driver's sample in a later bucket closes the driver's open one: its chunk is written
      // once, with the samples of it the ring still holds (all of them up to 20 cars).
      if (!fresh && driver.openBucket != c.bucket) {
        chunks.push_back(LocalLiveTelemetryChunk{
            state->key.first, state->key.second, id, driver.openBucket,
            state->ring.DriverWindow(id, driver.openBucket, driver.openBucket + kBucketMs)});
        driver.openBucket = c.bucket;
      }
      state->ring.Push(std::move(c.sample));
    }
    if (!state->session.serverName.empty()) state->session.lastUpdatedMs = nowMs;
    const base::Instant mono = clock_.Monotonic();
    if (!state->lastPositionsCache || mono - *state->lastPositionsCache >= kPositionsCachePeriod) {
      state->lastPositionsCache = mono;
      positions = LocalLivePositions{.positions = state->SortedPositions(),
                                     .serverTimeMs = nowMs,
                                     .trackKey = state->session.trackKey,
                                     .trackName = state->session.trackName};
    }
    if (positions || !chunks.empty()) key = state->key;  // names the cache entries
    break;
  }
  events_.Emit("local-live:positions", EmptyObject());
  events_.Emit("local-live:telemetry", EmptyObject());
  if (positions) {
    const std::string name = "local_simulator:livePositions:" + key.second + ":" + key.first;
    cacheWriter_.Offer({name, "local.livePositions",
                        [p = std::move(*positions)] { return LivePositionsJson(p); }});
  }
  for (LocalLiveTelemetryChunk& chunk : chunks) {
    if (!chunk.samples.empty()) QueueChunk(std::move(chunk));
  }
}

void LocalLiveService::ObserveLapFrame(const std::string& sourceID,
                                       const ingest::v1::LapFrame* frame) {
  if (frame == nullptr) return;
  const base::WallTime now = clock_.Now();
  const auto live = convert::LivePosition(frame, now);
  if (!live) return;
  const LocalLiveTableDriver row = TableDriverFromLive(*live);
  const auto hasRow = [&row](const State& state) {
    return state.table.drivers &&
           std::any_of(state.table.drivers->begin(), state.table.drivers->end(),
                       [&row](const auto& d) { return d.driverId == row.driverId; });
  };

  LocalLiveTable table;
  Key key;
  {
    std::unique_lock lock(mapMu_);
    std::shared_ptr<State> state;
    // The source's latest session first, then any of its states that lists the driver.
    if (auto latest = TelemetryStateLocked(sourceID); latest && hasRow(*latest)) state = latest;
    for (auto it = states_.begin(); !state && it != states_.end(); ++it) {
      if (it->first.second == sourceID && hasRow(*it->second)) state = it->second;
    }
    if (!state) {
      auto& unnamed = states_[Key{std::string(), sourceID}];
      if (!unnamed) unnamed = std::make_shared<State>(Key{std::string(), sourceID});
      state = unnamed;
    }
    if (!state->table.drivers) state->table.drivers.emplace();
    auto& drivers = *state->table.drivers;
    const auto it = std::find_if(drivers.begin(), drivers.end(),
                                 [&row](const auto& d) { return d.driverId == row.driverId; });
    LocalLiveDriverLap lap = DriverLapFromFrame(*frame, UnixMs(now));
    if (it == drivers.end()) {
      drivers.push_back(row);
    } else {
      lap.tyreCompound = it->tyreCompound;
      it->lastLap = row.lastLap;
      it->lastSector1 = row.lastSector1;
      it->lastSector2 = row.lastSector2;
      it->lastSector3 = row.lastSector3;
      it->gap = row.gap;
      it->gapLaps = row.gapLaps;
      it->laps = row.laps;
      it->inPits = row.inPits;
      it->timeMs = row.timeMs;
    }
    state->laps.Record(row.driverId, std::move(lap));
    if (!state->session.serverName.empty()) state->session.lastUpdatedMs = UnixMs(now);
    table = state->table;
    key = state->key;
  }
  events_.Emit("local-live:table", EmptyObject());
  QueueTable(key.second, key.first, std::move(table));
}

void LocalLiveService::Reset() {
  std::vector<LocalLiveTelemetryChunk> chunks;
  {
    std::unique_lock lock(mapMu_);
    // The buckets still open go to the cache before they are forgotten.
    for (const auto& [key, state] : states_) {
      for (const auto& [id, driver] : state->drivers) {
        const std::int64_t bucket = driver.openBucket;
        auto samples = state->ring.DriverWindow(id, bucket, bucket + kBucketMs);
        if (!samples.empty()) {
          chunks.push_back({key.first, key.second, id, bucket, std::move(samples)});
        }
      }
    }
    states_.clear();
    routes_.clear();
    seq_.store(0, std::memory_order_relaxed);
  }
  events_.Emit("local-live:sessions", json{{"sessions", nullptr}});
  events_.Emit("local-live:table", EmptyObject());
  events_.Emit("local-live:positions", EmptyObject());
  events_.Emit("local-live:telemetry", EmptyObject());
  for (auto& chunk : chunks) {
    QueueChunk(std::move(chunk));
  }
  QueueSessions(std::nullopt);
}

void LocalLiveService::QueueSessions(std::optional<std::vector<LocalLiveSession>> sessions) {
  cacheWriter_.Offer(
      {"local_simulator:liveSessions::", "local.liveSessions", [sessions = std::move(sessions)] {
         return Dump(json{{"sessions", sessions ? json(*sessions) : json(nullptr)}});
       }});
}

void LocalLiveService::QueueTable(const std::string& sourceID, const std::string& serverName,
                                  LocalLiveTable table) {
  cacheWriter_.Offer({"local_simulator:liveTable:" + sourceID + ":" + serverName, "local.liveTable",
                      [table = std::move(table)] { return LiveTableJson(table); }});
}

void LocalLiveService::QueueChunk(LocalLiveTelemetryChunk chunk) {
  std::string key = fmt::format("local_simulator:liveTelemetryChunk:{}:{}:{}:{}", chunk.sourceId,
                                chunk.serverName, chunk.driverId, chunk.bucketStartMs);
  cacheWriter_.Offer({std::move(key), "local.liveTelemetryChunk",
                      [chunk = std::move(chunk)] { return TelemetryChunkJson(chunk); }});
}

json LocalLiveService::GetSessions() const {
  std::shared_lock lock(mapMu_);
  std::vector<LocalLiveSession> sessions;
  for (const auto& [key, state] : states_) {  // ordered by server name, then source ID
    std::lock_guard stateLock(state->mu);
    if (!state->session.serverName.empty()) sessions.push_back(state->session);
  }
  return json{{"sessions", sessions.empty() ? json::array() : json(sessions)}};
}

LocalLiveTable LocalLiveService::GetTable(const std::string& serverName,
                                          const std::string& sourceID) const {
  std::shared_lock lock(mapMu_);
  const auto state = ChooseLocked(serverName, sourceID);
  if (!state) return {};
  std::lock_guard stateLock(state->mu);
  LocalLiveTable table = state->table;
  if (table.drivers && table.drivers->empty()) table.drivers.reset();
  return table;
}

LocalLivePositions LocalLiveService::GetPositions(const std::string& serverName,
                                                  const std::string& sourceID) const {
  std::shared_lock lock(mapMu_);
  const auto state = ChooseLocked(serverName, sourceID);
  if (!state) return {};
  std::lock_guard stateLock(state->mu);
  return LocalLivePositions{.positions = state->SortedPositions(),
                            .serverTimeMs = NowMs(),
                            .trackKey = state->session.trackKey,
                            .trackName = state->session.trackName};
}

LocalLiveTelemetryResponse LocalLiveService::GetTelemetrySince(
    const std::string& serverName, const std::string& sourceID,
    const std::vector<std::uint64_t>& drivers, std::uint64_t after) const {
  std::shared_lock lock(mapMu_);
  // A counter behind the caller's means the view was reset (a restarted connector).
  if (after > seq_.load(std::memory_order_relaxed)) after = 0;
  const auto state = ChooseLocked(serverName, sourceID);
  if (!state) return {.nextSeq = after};
  std::lock_guard stateLock(state->mu);
  auto samples = state->ring.Since(after, drivers, kMaxSamplesPerCall);
  if (samples.empty()) return {.nextSeq = after};
  const std::uint64_t next = samples.back().seq;
  return {.samples = std::move(samples), .nextSeq = next};
}

std::optional<std::vector<LocalLiveDriverLap>> LocalLiveService::GetDriverLaps(
    const std::string& serverName, const std::string& sourceID, std::uint64_t driver) const {
  std::shared_lock lock(mapMu_);
  const auto state = ChooseLocked(serverName, sourceID);
  if (!state) return std::nullopt;
  std::lock_guard stateLock(state->mu);
  auto laps = state->laps.Of(driver);
  if (laps.empty()) return std::nullopt;
  return laps;
}

namespace {

bool IsDriverID(const json& id) {
  return id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0);
}

base::Result<std::vector<std::uint64_t>> DriverList(const json& value) {
  std::vector<std::uint64_t> drivers;
  if (value.is_null()) return drivers;
  if (!value.is_array()) {
    return base::Fail(base::Error::Of(kErrBadArguments, "argument 3 must be a list of driver IDs"));
  }
  for (const json& id : value) {
    if (!IsDriverID(id)) {
      return base::Fail(base::Error::Of(kErrBadArguments,
                                        "argument 3 must hold non-negative integer driver IDs"));
    }
    drivers.push_back(id.get<std::uint64_t>());
  }
  return drivers;
}

// (server name, source ID) of a getter's arguments.
base::Result<std::pair<std::string, std::string>> StateArguments(ArgReader& reader) {
  auto server = reader.String(0);
  auto source = reader.String(1);
  if (!reader.Ok()) return base::Fail(reader.Err());
  return std::pair{std::move(server), std::move(source)};
}

}  // namespace

base::Status RegisterLocalLiveService(Registry& registry, LocalLiveService& service) {
  constexpr std::string_view kName = "LocalLiveService";
  const std::vector<std::pair<std::string_view, Operation>> operations = {
      {"GetSessions",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         return service.GetSessions();
       }},
      {"GetTable",
       [&service](const json& args) -> base::Result<json> {
         ArgReader reader(args, 2);
         auto which = StateArguments(reader);
         if (!which) return base::Fail(which.error());
         return json(service.GetTable(which->first, which->second));
       }},
      {"GetPositions",
       [&service](const json& args) -> base::Result<json> {
         ArgReader reader(args, 2);
         auto which = StateArguments(reader);
         if (!which) return base::Fail(which.error());
         return json(service.GetPositions(which->first, which->second));
       }},
      {"GetTelemetrySince",
       [&service](const json& args) -> base::Result<json> {
         ArgReader reader(args, 4);
         auto which = StateArguments(reader);
         if (!which) return base::Fail(which.error());
         auto drivers = DriverList(reader.Any(2));
         const auto after = reader.Int(3);
         if (!reader.Ok()) return base::Fail(reader.Err());
         if (!drivers) return base::Fail(drivers.error());
         if (after < 0) {
           return base::Fail(base::Error::Of(kErrBadArguments, "argument 4 must not be negative"));
         }
         auto response = service.GetTelemetrySince(which->first, which->second, *drivers,
                                                   static_cast<std::uint64_t>(after));
         return json{{"samples", response.samples ? json(*response.samples) : json(nullptr)},
                     {"nextSeq", response.nextSeq}};
       }},
      {"GetDriverLaps",
       [&service](const json& args) -> base::Result<json> {
         ArgReader reader(args, 3);
         auto which = StateArguments(reader);
         if (!which) return base::Fail(which.error());
         const json& driver = reader.Any(2);
         if (!reader.Ok()) return base::Fail(reader.Err());
         if (!IsDriverID(driver)) {
           return base::Fail(base::Error::Of(
               kErrBadArguments, "argument 3 must be a non-negative integer driver ID"));
         }
         auto laps =
             service.GetDriverLaps(which->first, which->second, driver.get<std::uint64_t>());
         return json{{"laps", laps ? json(*laps) : json(nullptr)}};
       }},
  };
  for (const auto& [method, operation] : operations) {
    if (auto ok = registry.Register(kName, method, operation); !ok) return ok;
  }
  return {};
}

}  // namespace stintra::services
