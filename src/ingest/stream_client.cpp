#include "ingest/stream_client.h"

#include <cctype>

namespace stintra::ingest {

namespace internal {

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

void applyConnectHeaders(connect::Headers& header, const StreamContext& sctx,
                         const std::string& apiKey) {
  header.emplace_back("Authorization", "Apikey " + apiKey);
  for (const auto& [k, v] : sctx.metadata)
    header.emplace_back(canonicalHeaderKey(k), v);
}

}  // namespace internal

std::string BaseURL(bool insecure, std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/')
    endpoint.remove_suffix(1);
  return std::string(insecure ? "http://" : "https://") + std::string(endpoint);
}

StreamClient::StreamClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                           std::string_view procedure, std::string apiKey)
    : http_(std::move(http)),
      url_(std::string(baseURL) + std::string(procedure)),
      apiKey_(std::move(apiKey)) {}

StreamClient::~StreamClient() {
  if (endBound_) endBound_();
}

base::Status StreamClient::Connect(const StreamContext& sctx) {
  {
    std::lock_guard lock(mu_);
    sctx_ = sctx;
  }
  Install(sctx, sctx.ctx, base::CancelFunc());
  return {};
}

base::Status StreamClient::ReopenWithin(base::Duration limit, base::Clock& clock) {
  std::optional<StreamContext> sctx;
  {
    std::lock_guard lock(mu_);
    sctx = sctx_;
  }
  if (!sctx) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  auto [bounded, cancel] = base::WithTimeout(sctx->ctx, limit, clock);
  Install(*sctx, bounded, std::move(cancel));
  return {};
}

void StreamClient::Install(const StreamContext& sctx, const base::Context& ctx,
                           base::CancelFunc bound) {
  std::shared_ptr<connect::ClientStream> stream = http_->NewClientStream(ctx, url_);
  internal::applyConnectHeaders(stream->RequestHeader(), sctx, apiKey_);
  base::CancelFunc previousBound;
  {
    std::lock_guard lock(mu_);
    stream_ = std::move(stream);
    previousBound = std::exchange(endBound_, std::move(bound));
  }
  if (previousBound) previousBound();
}

base::Status StreamClient::Reopen() {
  std::optional<StreamContext> sctx;
  {
    std::lock_guard lock(mu_);
    sctx = sctx_;
  }
  if (!sctx) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  return Connect(*sctx);
}

bool StreamClient::HasStream() const {
  return CurrentStream() != nullptr;
}

std::shared_ptr<connect::ClientStream> StreamClient::TakeStream() {
  std::lock_guard lock(mu_);
  return std::exchange(stream_, nullptr);
}

std::shared_ptr<connect::ClientStream> StreamClient::CurrentStream() const {
  std::lock_guard lock(mu_);
  return stream_;
}

base::Status StreamClient::SendMessage(const google::protobuf::MessageLite& batch) {
  auto stream = CurrentStream();
  if (!stream) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  scratch_.clear();
  if (!batch.AppendToString(&scratch_)) {
    return base::Fail(connect::NewError(connect::Code::kInternal, "marshal batch failed"));
  }
  return stream->Send(scratch_);
}

base::Status StreamClient::CloseStream() {
  auto stream = TakeStream();
  if (!stream) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  if (auto answer = stream->CloseAndReceive(); !answer) return base::Fail(answer.error());
  return {};
}

std::optional<base::Error> StreamClient::DrainError() {
  auto stream = TakeStream();
  if (!stream) return std::nullopt;
  auto answer = stream->CloseAndReceive();
  if (answer || answer.error().Is(connect::kErrEndOfStream)) return std::nullopt;
  return answer.error();
}

}  // namespace stintra::ingest
