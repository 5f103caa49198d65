#include "ingest/auth_probe.h"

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

base::Status probeAuth(const base::Context& ctx, const IngestConfig& ingest,
                       const std::string& apiKey, const std::string& caFile) {
  auto http = NewConnectHTTPClient(
      !ingest.TLS, ingest.TLS ? ingest.TLSPins : std::vector<std::string>{}, caFile);
  if (!http) return base::Fail(std::move(http.error()));
  auto [probeCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto stream = (*http)->NewClientStream(
      probeCtx, BaseURL(!ingest.TLS, ingest.URL) + std::string(kSessionUpdatesPath));
  applyConnectHeaders(stream->RequestHeader(), StreamContext{probeCtx, {}}, apiKey);
  auto sent = stream->Send("");  // one empty SessionUpdateBatch
  auto answer = stream->CloseAndReceive();
  cancel();
  if (!sent && !sent.error().Is(connect::kErrEndOfStream))
    return base::Fail(mapAuthErr(sent.error()));
  if (!answer) return base::Fail(mapAuthErr(answer.error()));
  return {};
}

}  // namespace internal

base::Status DefaultAuthProbe(const base::Context& ctx, const IngestConfig& ingest,
                              const std::string& apiKey) {
  return internal::probeAuth(ctx, ingest, apiKey);
}

}  // namespace stintra::ingest
