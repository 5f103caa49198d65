#pragma once

// What the three ingest stream clients share: opening their stream with the request headers,
// sending one batch message, draining the server's answer.

#include <google/protobuf/message_lite.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/client.h"

namespace stintra::ingest {

inline constexpr std::string_view kSessionUpdatesPath =
    "/stintra.ingest.v1.SessionService/StreamSessionUpdates";
inline constexpr std::string_view kLapFramesPath =
    "/stintra.ingest.v1.SessionService/StreamLapFrames";
inline constexpr std::string_view kTelemetryPath =
    "/stintra.ingest.v1.TelemetryService/StreamTelemetry";

// The context of the current streams and the outgoing metadata they carry (names in lower
// case, in order).
struct StreamContext {
  base::Context ctx = base::Context::Background();
  connect::Metadata metadata;
};

namespace internal {

// "x-server-name" -> "X-Server-Name".
std::string canonicalHeaderKey(std::string_view key);

// "Authorization: Apikey <key>", then each metadata pair under its canonical name.
void applyConnectHeaders(connect::Headers& header, const StreamContext& sctx,
                         const std::string& apiKey);

}  // namespace internal

// The base URL for an endpoint: scheme, then the endpoint without trailing "/".
std::string BaseURL(bool insecure, std::string_view endpoint);

class StreamClient {
 public:
  virtual ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Opens the stream (no traffic until the first send) with the headers of `sctx`.
  base::Status Connect(const StreamContext& sctx);

  // Half-closes the stream and reads the answer: the server's error, if any, other than the
  // plain end of stream. Nothing without a stream. The stream is gone afterwards.
  std::optional<base::Error> DrainError();

  bool HasStream() const;

 protected:
  StreamClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
               std::string_view procedure, std::string apiKey);

  // Sends one batch; the end-of-stream error without a stream.
  base::Status SendMessage(const google::protobuf::MessageLite& batch);

  // Half-closes the stream and waits for a clean answer (the batches sent on it are then
  // confirmed); the stream is gone afterwards. The end-of-stream error without a stream.
  base::Status CloseStream();

  // Opens a fresh stream with the context of the last Connect.
  base::Status Reopen();
  // Reopen, with the new stream ended once `limit` has passed on `clock` (with a
  // deadline-exceeded error) whatever state it is in: for a stream that must not hang.
  base::Status ReopenWithin(base::Duration limit, base::Clock& clock);

 private:
  // Opens a new stream living in `ctx` with the headers of `sctx`; `bound` releases its
  // deadline, if any, once the stream is replaced.
  void Install(const StreamContext& sctx, const base::Context& ctx, base::CancelFunc bound);
  std::shared_ptr<connect::ClientStream> TakeStream();
  std::shared_ptr<connect::ClientStream> CurrentStream() const;

  const std::shared_ptr<connect::Client> http_;
  const std::string url_;
  const std::string apiKey_;
  std::string scratch_;  // serialised batch, reused

  mutable std::mutex mu_;  // guards stream_, sctx_ and endBound_; never held across a call on it
  std::shared_ptr<connect::ClientStream> stream_;
  std::optional<StreamContext> sctx_;
  base::CancelFunc endBound_;  // releases the deadline of the stream ReopenWithin opened
};

}  // namespace stintra::ingest
