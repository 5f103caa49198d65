#include "services/local_live_cache_writer.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "services/local_cache_service.h"

namespace stintra::services {

LocalLiveCacheWriter::LocalLiveCacheWriter(base::Clock& clock) : clock_(clock) {}

LocalLiveCacheWriter::~LocalLiveCacheWriter() {
  Drain();
  if (stop_) stop_();
  {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  tasks_.Wait();
}

LocalCacheService* LocalLiveCacheWriter::Cache() const {
  std::shared_lock lock(cacheMu_);
  return cache_;
}

void LocalLiveCacheWriter::SetCache(LocalCacheService* cache) {
  {
    std::unique_lock lock(cacheMu_);
    cache_ = cache;
  }
  if (cache == nullptr) return;
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = cancel;
  tasks_.Go("local cache writer", [this, ctx = ctx] { Work(ctx); });
}

bool LocalLiveCacheWriter::Offer(Entry entry) {
  if (Cache() == nullptr) return false;
  std::lock_guard lock(mu_);
  if (!started_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(entry));
  // The worker only cares about the first entry of a batch and the one that ends its wait.
  if (queue_.size() == 1 || queue_.size() == kWriteEarlyAt) changed_.notify_all();
  return true;
}

void LocalLiveCacheWriter::Drain() {
  std::unique_lock lock(mu_);
  if (!started_) return;
  ++draining_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return queue_.empty() && inFlight_ == 0; });
  --draining_;
}

std::size_t LocalLiveCacheWriter::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

bool LocalLiveCacheWriter::TakeBatch(const base::Context& ctx, base::Instant nextMaintenance,
                                     std::deque<Entry>& batch) {
  std::unique_lock lock(mu_);
  auto outcome =
      clock_.WaitUntil(lock, changed_, ctx, nextMaintenance, [this] { return !queue_.empty(); });
  if (outcome == base::WaitOutcome::kReady) {
    outcome = clock_.WaitUntil(lock, changed_, ctx, clock_.Monotonic() + kBatchPeriod,
                               [this] { return draining_ > 0 || queue_.size() >= kWriteEarlyAt; });
  }
  batch.swap(queue_);
  inFlight_ = batch.size();
  return outcome != base::WaitOutcome::kCanceled || !batch.empty();
}

void LocalLiveCacheWriter::Work(const base::Context& ctx) {
  base::Instant nextMaintenance = clock_.Monotonic();
  while (true) {
    std::deque<Entry> batch;
    if (!TakeBatch(ctx, nextMaintenance, batch)) return;
    const bool any = !batch.empty();
    WriteBatch(std::move(batch));
    {
      std::lock_guard lock(mu_);
      if (any) ++writes_;
      inFlight_ = 0;
      changed_.notify_all();
    }
    if (clock_.Monotonic() >= nextMaintenance) {
      std::shared_lock lock(cacheMu_);  // SetCache waits until the cache is let go
      if (cache_ != nullptr) {
        if (auto ok = cache_->Maintain(); !ok) base::log::Printf("local cache: {}", ok.error());
      }
      nextMaintenance = clock_.Monotonic() + kMaintenancePeriod;
    }
  }
}

void LocalLiveCacheWriter::WriteBatch(std::deque<Entry> batch) {
  if (batch.empty()) return;
  std::shared_lock lock(cacheMu_);  // SetCache waits until the cache is let go
  if (cache_ == nullptr) return;
  std::vector<CachePutRequest> requests;
  requests.reserve(batch.size());
  for (Entry& entry : batch) {
    requests.push_back(CachePutRequest{.key = std::move(entry.key),
                                       .kind = std::move(entry.kind),
                                       .origin = "local_simulator",
                                       .payload = entry.payload(),
                                       .ttlMs = kTtlMs});
  }
  // The mirror is best effort: a failed write leaves the live view as it is.
  (void)cache_->PutJSONBatch(requests);
}

}  // namespace stintra::services
