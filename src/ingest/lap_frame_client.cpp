#include "ingest/lap_frame_client.h"

namespace stintra::ingest {

namespace ingestv1 = ::stintra::ingest::v1;

LapFrameClient::LapFrameClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                               std::string apiKey, base::Clock& clock, base::Duration confirmLimit)
    : StreamClient(std::move(http), baseURL, kLapFramesPath, std::move(apiKey)),
      clock_(clock),
      confirmLimit_(confirmLimit) {}

base::Status LapFrameClient::Send(std::span<const LapFrameRef> frames) {
  if (frames.empty()) return {};
  // The stream the connection opened is replaced: its life is bounded from this batch on.
  if (auto st = ReopenWithin(confirmLimit_, clock_); !st) return st;
  ingestv1::LapFrameBatch batch;
  for (const auto& f : frames) {
    if (f) *batch.add_frames() = *f;
  }
  if (batch.frames_size() == 0) return {};
  return SendMessage(batch);
}

base::Status LapFrameClient::Confirm() {
  return CloseStream();
}

}  // namespace stintra::ingest
