#include "ingest/auth_probe.h"

#include "base/clock.h"
#include "connect/client.h"
#include "ingest/http_client.h"
#include "ingest/stream_client.h"

namespace stintra::ingest {

namespace internal {

base::Error mapAuthErr(base::Error err) {
  auto ce = connect::AsConnectError(err);
  if (!ce || (ce->code != connect::Code::kPermissionDenied &&
              ce->code != connect::Code::kUnauthenticated)) {
    return err;
  }
  return base::Error::WrapMessage(fmt::format("{}: {}", kErrIngestAuthRejected.text, ce->message),
                                  base::Error::Of(kErrIngestAuthRejected));
}

namespace {

// libcurl 7.88 now and then loses an answer that a service sends before reading the request (a
// refused key) when the stream is reset right after it, and reports "Empty reply from server".
// Asking again on a fresh connection tells a refusal from a service that is out of reach.
constexpr int kProbeAttempts = 8;
constexpr base::Duration kProbePause = std::chrono::milliseconds(50);

base::Status probeOnce(const base::Context& ctx, const IngestConfig& ingest,
                       const std::string& apiKey, const std::string& caFile) {
  auto http = NewConnectHTTPClient(
      !ingest.TLS, ingest.TLS ? ingest.TLSPins : std::vector<std::string>{}, caFile);
  if (!http) return base::Fail(std::move(http.error()));
  auto stream = (*http)->NewClientStream(
      ctx, BaseURL(!ingest.TLS, ingest.URL) + std::string(kSessionUpdatesPath));
  applyConnectHeaders(stream->RequestHeader(), StreamContext{ctx, {}}, apiKey);
  auto sent = stream->SendLast("");  // one empty SessionUpdateBatch, the whole request
  auto answer = stream->CloseAndReceive();
  if (!sent && !sent.error().Is(connect::kErrEndOfStream)) {
    return base::Fail(mapAuthErr(sent.error()));
  }
  if (!answer) return base::Fail(mapAuthErr(answer.error()));
  return {};
}

}  // namespace

base::Status probeAuth(const base::Context& ctx, const IngestConfig& ingest,
                       const std::string& apiKey, const std::string& caFile) {
  auto [probeCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10), base::SystemClock());
  base::Status result;
  for (int attempt = 1;; ++attempt) {
    result = probeOnce(probeCtx, ingest, apiKey, caFile);
    if (result || !result.error().Is(connect::kErrUnavailable) || attempt == kProbeAttempts ||
        !probeCtx.WaitFor(kProbePause)) {
      break;
    }
  }
  cancel();
  return result;
}

}  // namespace internal

base::Status DefaultAuthProbe(const base::Context& ctx, const IngestConfig& ingest,
                              const std::string& apiKey) {
  return internal::probeAuth(ctx, ingest, apiKey);
}

}  // namespace stintra::ingest
