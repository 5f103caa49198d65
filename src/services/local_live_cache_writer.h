#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_group.h"

namespace stintra::services {

class LocalCacheService;

// Mirrors the local live view into the local cache off the simulator readers' path: entries
// are offered without waiting (dropped when 256 are queued), and one worker encodes them and
// writes what a second gathered with one append (at once when half the queue is taken, or when
// someone drains). So a full field's chunks, which close all through the second, cost one wake-up
// and one write a second rather than one each. The worker also prunes and compacts the cache on
// a schedule, so its file never grows without bound.
//
// Threads: Offer runs on the observers' threads; one worker thread. `cacheMu_` guards `cache_`
// and is held (shared) while the worker writes, so SetCache(nullptr) returns only once the old
// cache is no longer in use; `mu_` guards `queue_`, `inFlight_`, `draining_` and `writes_`. Never
// both at once.
class LocalLiveCacheWriter {
 public:
  static constexpr std::size_t kCapacity = 256;
  // How long the first entry of a batch waits for others, and how many end the wait early.
  static constexpr base::Duration kBatchPeriod = std::chrono::seconds(1);
  static constexpr std::size_t kWriteEarlyAt = kCapacity / 2;
  static constexpr std::int64_t kTtlMs = 3'600'000;
  static constexpr base::Duration kMaintenancePeriod = std::chrono::minutes(10);

  struct Entry {
    std::string key;
    std::string kind;
    // Builds the payload's JSON text on the worker, so observers never encode.
    std::function<std::string()> payload;
  };

  explicit LocalLiveCacheWriter(base::Clock& clock);
  // Writes what is queued, then stops the worker.
  ~LocalLiveCacheWriter();
  LocalLiveCacheWriter(const LocalLiveCacheWriter&) = delete;
  LocalLiveCacheWriter& operator=(const LocalLiveCacheWriter&) = delete;

  // The cache to write to; the first non-null one starts the worker. Null stops the mirror
  // and waits until the worker has let go of the previous cache.
  void SetCache(LocalCacheService* cache);
  // Queues `entry`; false when there is no cache or the queue is full.
  bool Offer(Entry entry);
  // Blocks until every entry queued so far is written (tests and shutdown).
  void Drain();
  // How many batches were written so far, each with one append.
  std::size_t Writes() const;

 private:
  void Work(const base::Context& ctx);
  // Waits for entries (or the maintenance time), then gathers for a batch period; takes what is
  // queued. False when the context ended and nothing is left to write.
  bool TakeBatch(const base::Context& ctx, base::Instant nextMaintenance, std::deque<Entry>& batch);
  void WriteBatch(std::deque<Entry> batch);
  LocalCacheService* Cache() const;

  base::Clock& clock_;

  mutable std::shared_mutex cacheMu_;
  LocalCacheService* cache_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Entry> queue_;
  std::size_t inFlight_ = 0;  // entries taken by the worker and not yet written
  std::size_t draining_ = 0;  // Drain calls waiting: the worker writes without gathering
  std::size_t writes_ = 0;
  bool started_ = false;

  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

}  // namespace stintra::services
