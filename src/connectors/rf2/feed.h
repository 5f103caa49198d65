#pragma once

// Where the rF2 connector's records come from: the shared-memory map plug-in's four buffers
// (rFactor 2, and Le Mans Ultimate builds before its own interface), or Le Mans Ultimate's own
// mapping. Both give the same decoded records, so one connector and one record mapping serve.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "connectors/rf2/buffers.h"
#include "connectors/rf2/interfaces.h"
#include "connectors/rf2/lmu_data.h"
#include "utils/mapped_buffer.h"

namespace stintra::connectors::rf2 {

// What one read gave: nothing to read, a copy the writer was changing meanwhile, or a record.
enum class ReadState : std::uint8_t { kAbsent, kTorn, kRead };

// Opened by the connector's start step before either loop runs and closed after both have
// returned; in between the telemetry loop and the session loop read from their own threads
// (each read works on the caller's record only). Interface() may be asked from any thread.
class RecordFeed {
 public:
  virtual ~RecordFeed() = default;
  virtual base::Status Open(const base::Context& ctx) = 0;
  virtual void Close() = 0;
  virtual base::Result<ReadState> ReadTelemetry(RF2Telemetry& out) = 0;
  virtual base::Result<ReadState> ReadScoring(RF2Scoring& out) = 0;
  virtual base::Result<ReadState> ReadExtended(RF2Extended& out) = 0;
  // False when there is no weather to read; the session then keeps the scoring's wetness.
  virtual bool ReadWeather(RF2Weather& out) = 0;
  // Moves with every scoring write: standing still means the writer may have gone.
  virtual std::uint32_t ScoringVersion() = 0;
  // kInterfaceLMU or kInterfacePlugin while open; empty otherwise.
  virtual std::string_view Interface() const = 0;
};

// The plug-in's buffers through a BufferSource.
class PluginFeed final : public RecordFeed {
 public:
  explicit PluginFeed(std::shared_ptr<BufferSource> source) : source_(std::move(source)) {}

  base::Status Open(const base::Context& ctx) override;
  void Close() override;
  base::Result<ReadState> ReadTelemetry(RF2Telemetry& out) override;
  base::Result<ReadState> ReadScoring(RF2Scoring& out) override;
  base::Result<ReadState> ReadExtended(RF2Extended& out) override;
  bool ReadWeather(RF2Weather& out) override;
  std::uint32_t ScoringVersion() override;
  std::string_view Interface() const override;

 private:
  std::shared_ptr<BufferSource> source_;
  std::atomic<bool> open_{false};
};

// Le Mans Ultimate's "LMU_Data" mapping, read-only. The game's lock is a single-owner spin
// lock: taking it would mean writing into the game's memory and making its writer wait on this
// process, so it is only looked at; copies are validated instead (see ReadLMUTelemetry).
class LMUFeed final : public RecordFeed {
 public:
  explicit LMUFeed(std::string dataName = std::string(kLMUDataName),
                   std::string lockName = std::string(kLMULockName));

  base::Status Open(const base::Context& ctx) override;
  void Close() override;
  base::Result<ReadState> ReadTelemetry(RF2Telemetry& out) override;
  base::Result<ReadState> ReadScoring(RF2Scoring& out) override;
  // The game publishes no plug-in extras: an empty record, so that sessions still flow.
  base::Result<ReadState> ReadExtended(RF2Extended& out) override;
  bool ReadWeather(RF2Weather& out) override;
  std::uint32_t ScoringVersion() override;
  std::string_view Interface() const override;

 private:
  utils::MappedBuffer data_;
  utils::MappedBuffer lock_;
  LMUViews views_;  // set by Open before any read, cleared by Close after the last
  std::atomic<bool> open_{false};
};

// Le Mans Ultimate: its own mapping when the game publishes it, else (older builds) the
// plug-in's buffers. The choice is made anew at every open.
class PreferLMUFeed final : public RecordFeed {
 public:
  PreferLMUFeed(std::unique_ptr<RecordFeed> lmu, std::unique_ptr<RecordFeed> plugin)
      : lmu_(std::move(lmu)), plugin_(std::move(plugin)) {}

  base::Status Open(const base::Context& ctx) override;
  void Close() override;
  base::Result<ReadState> ReadTelemetry(RF2Telemetry& out) override {
    return active_->ReadTelemetry(out);
  }
  base::Result<ReadState> ReadScoring(RF2Scoring& out) override {
    return active_->ReadScoring(out);
  }
  base::Result<ReadState> ReadExtended(RF2Extended& out) override {
    return active_->ReadExtended(out);
  }
  bool ReadWeather(RF2Weather& out) override { return active_->ReadWeather(out); }
  std::uint32_t ScoringVersion() override { return active_->ScoringVersion(); }
  std::string_view Interface() const override;

 private:
  std::unique_ptr<RecordFeed> lmu_;
  std::unique_ptr<RecordFeed> plugin_;
  // Set by Open before any read; reads between a failed open and the next are never made.
  RecordFeed* active_ = nullptr;
  std::atomic<RecordFeed*> shown_{nullptr};  // what Interface reports
};

}  // namespace stintra::connectors::rf2
