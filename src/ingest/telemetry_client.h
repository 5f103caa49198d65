#pragma once

// The telemetry stream: per car, motion frames at the rate controller's pace and detail frames
// as snapshots every 5 s or deltas in between.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/time.h"
#include "google/protobuf/arena.h"
#include "ingest/ratectrl/rate_controller.h"
#include "ingest/stream_client.h"
#include "model/model.h"
#include "model/telemetry_tick.h"
#include "stintra/ingest/v1/telemetry.pb.h"

namespace stintra::ingest {

class TelemetryClient : public StreamClient {
 public:
  TelemetryClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                  std::string apiKey);

  // Replaces the thresholds and discards every rate controller.
  void SetRateThresholds(const ratectrl::Thresholds& thresholds);
  // Forgets every car: the next sample of each gives a motion frame and a detail snapshot.
  void ResetState();

  // One batch for `samples` (sent even when every frame was held back). The sender's queue holds
  // samples by reference into their ticks; a list of whole samples serves the same way.
  base::Status Send(std::span<const model::SharedTelemetry> samples);
  base::Status Send(std::span<const model::Telemetry> samples);

  // The batch Send sends, updating the per-car state as it does. The frames are allocated on
  // `out`'s arena when it has one.
  void BuildBatch(std::span<const model::SharedTelemetry> samples,
                  ::stintra::ingest::v1::TelemetrySampleBatch* out);
  void BuildBatch(std::span<const model::Telemetry> samples,
                  ::stintra::ingest::v1::TelemetrySampleBatch* out);

 private:
  template <typename Sample>
  void buildBatch(std::span<const Sample> samples,
                  ::stintra::ingest::v1::TelemetrySampleBatch* out);
  template <typename Sample>
  base::Status send(std::span<const Sample> samples);

  bool shouldEmitMotion(std::uint64_t driverID, const model::Telemetry& t);
  // Fills `*out` and returns true when a detail frame goes out for the sample.
  bool buildDetail(std::uint64_t driverID, const model::Telemetry& t, bool snapshotDue,
                   ::stintra::ingest::v1::DetailFrame* out);

  // Guards the per-car state: the loop builds batches while the task that opens new streams may
  // reset this (old) client.
  std::mutex mu_;
  std::unordered_map<std::uint64_t, model::Telemetry> prevDetail;
  std::unordered_map<std::uint64_t, base::WallTime> lastDetailSent;
  std::unordered_map<std::uint64_t, base::WallTime> eventBoostUntil;
  std::optional<base::WallTime> lastSnapshot;
  ratectrl::Thresholds rateThresholds;
  std::unordered_map<std::uint64_t, ratectrl::RateController> motionRate;

  // Holds the batch of one Send, emptied at the next: building a batch then costs no heap
  // allocation per frame, and dropping it no destructor per frame.
  std::unique_ptr<char[]> arenaBlock_;
  google::protobuf::Arena arena_;
};

}  // namespace stintra::ingest
