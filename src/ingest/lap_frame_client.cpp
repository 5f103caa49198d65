#include "ingest/lap_frame_client.h"

namespace stintra::ingest {

namespace ingestv1 = ::stintra::ingest::v1;

LapFrameClient::LapFrameClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                               std::string apiKey)
    : StreamClient(std::move(http), baseURL, kLapFramesPath, std::move(apiKey)) {}

base::Status LapFrameClient::Send(std::span<const LapFrameRef> frames) {
  if (!HasStream()) {
    // Only a stream that ended with a confirmation is replaced; any other end stays an error.
    if (!confirmed_) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
    if (auto st = Reopen(); !st) return st;
  }
  confirmed_ = false;
  if (frames.empty()) return {};
  ingestv1::LapFrameBatch batch;
  for (const auto& f : frames) {
    if (f) *batch.add_frames() = *f;
  }
  if (batch.frames_size() == 0) return {};
  return SendMessage(batch);
}

base::Status LapFrameClient::Confirm() {
  auto st = CloseStream();
  confirmed_ = st.has_value();
  return st;
}

}  // namespace stintra::ingest
