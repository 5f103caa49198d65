#include "connect/client.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "connect/call.h"
#include "connect/io_loop.h"
#include "connect/redact.h"

namespace stintra::connect {

using internal::Call;

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto loop = internal::IoLoop::Start(std::move(options));
  if (!loop) return base::Fail(std::move(loop.error()));
  return std::shared_ptr<Client>(new Client(std::move(*loop)));
}

Client::Client(std::shared_ptr<internal::IoLoop> loop) : loop_(std::move(loop)) {}

Client::~Client() {
  loop_->Shutdown();
}

std::unique_ptr<ClientStream> Client::NewClientStream(const base::Context& ctx, std::string url) {
  const auto& options = loop_->Options();
  auto call = std::make_shared<Call>(Call::Kind::kClientStream, ctx, std::move(url),
                                     options.max_response_bytes);
  call->headers = {
      {"User-Agent", options.user_agent},
      {"Connect-Protocol-Version", "1"},
      {"Content-Type", "application/connect+proto"},
      {"Accept-Encoding", "identity"},
      {"Connect-Content-Encoding", "gzip"},
      {"Connect-Accept-Encoding", "gzip"},
  };
  return std::unique_ptr<ClientStream>(new ClientStream(loop_, std::move(call)));
}

base::Result<UnaryResponse> Client::CallUnary(const base::Context& ctx, UnaryRequest request) {
  const auto& options = loop_->Options();
  auto call = std::make_shared<Call>(Call::Kind::kUnary, ctx, std::move(request.url),
                                     options.max_response_bytes);
  call->headers = {
      {"User-Agent", options.user_agent},
      {"Connect-Protocol-Version", "1"},
      {"Content-Type", request.content_type},
      {"Accept-Encoding", "identity"},
  };
  if (auto timeLeft = ctx.TimeLeft()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timeLeft);
    call->headers.emplace_back("Connect-Timeout-Ms",
                               std::to_string(std::max<long long>(1, left.count())));
  }
  for (auto& h : request.headers) {
    call->headers.push_back(std::move(h));
  }
  call->unaryBody = std::move(request.body);
  {
    std::lock_guard lock(call->mu);
    call->submitted = true;
    call->halfClosed = true;
  }
  loop_->Submit(call);

  std::unique_lock lock(call->mu);
  call->changed.wait(lock, [&] { return call->done; });
  if (call->httpStatus == 200 && !call->failure) {
    UnaryResponse out;
    out.body = std::move(call->responseBody);
    for (auto& [k, v] : call->responseHeaders) {
      if (k.starts_with("trailer-")) {
        out.trailers.emplace_back(k.substr(8), std::move(v));
      } else {
        out.headers.emplace_back(std::move(k), std::move(v));
      }
    }
    return out;
  }
  if (call->httpStatus != 0 && call->httpStatus != 200 && !call->failure) {
    return base::Fail(internal::RedactCredentials(
        ParseUnaryError(call->responseBody, call->httpStatus), call->headers));
  }
  if (const auto& failure = call->failure) return base::Fail(*failure);
  return base::Fail(NewError(Code::kInternal, "protocol error: no response"));
}

base::Status Client::Dial(const base::Context& ctx, std::string url, base::Duration limit) {
  auto [dialCtx, cancel] = base::WithTimeout(ctx, limit, base::SystemClock());
  auto call = std::make_shared<Call>(Call::Kind::kConnectOnly, dialCtx, std::move(url),
                                     loop_->Options().max_response_bytes);
  {
    std::lock_guard lock(call->mu);
    call->submitted = true;
    call->halfClosed = true;
  }
  loop_->Submit(call);
  std::unique_lock lock(call->mu);
  call->changed.wait(lock, [&] { return call->done; });
  if (const auto& failure = call->failure) return base::Fail(*failure);
  return {};
}

// Connections are never kept idle (see ConfigureMulti): nothing to close.
void Client::CloseIdleConnections() {}

}  // namespace stintra::connect
