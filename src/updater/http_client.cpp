#include "updater/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>

#include "connect/curl_handles.h"

namespace stintra::updater {

namespace {

using base::Errorf;
using base::Fail;
using connect::internal::EasyHandle;
using connect::internal::MultiHandle;

// The state one transfer's write callback works on.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  std::uint64_t maxBytes = 0;
  std::uint64_t received = 0;
  long status = 0;
  bool tooLarge = false;
  std::optional<base::Error> sinkError{};
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->status == 0) {
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
  }
  if (transfer->status != 200) {
    return 0;  // only a 200 body is of use; stop reading the rest
  }
  transfer->received += n;
  if (transfer->maxBytes != 0 && transfer->received > transfer->maxBytes) {
    transfer->tooLarge = true;
    return 0;
  }
  if (auto ok = (*transfer->sink)(std::string_view(data, n)); !ok) {
    transfer->sinkError = std::move(ok.error());
    return 0;
  }
  return n;
}

// Keeps an easy handle attached to its multi handle for the scope of one transfer.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    curl_multi_add_handle(multi_, easy_);
  }
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

void Configure(CURL* easy, const std::string& url, const GetLimits& limits, Transfer& transfer,
               char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "stintra-updater");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (limits.timeout.count() > 0) {
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout).count()));
  }
  if (limits.maxBytes != 0) {
    // Refuses early when the server announces a larger body; OnBody counts the rest.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  }
}

// Runs the transfer until it ends or `ctx` does; the transfer's own result, or nothing when the
// context ended first.
std::optional<CURLcode> Drive(const base::Context& ctx, CURLM* multi) {
  // A cancel wakes the poll below at once.
  std::stop_callback wake(ctx.StopToken(), [multi] { curl_multi_wakeup(multi); });
  while (true) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running == 0) {
      break;
    }
    if (ctx.Done()) {
      return std::nullopt;
    }
    int waitMs = 1000;
    if (auto timeLeft = ctx.TimeLeft()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*timeLeft);
      waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, waitMs));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      return msg->data.result;
    }
  }
  return CURLE_FAILED_INIT;
}

class CurlHttpClient final : public HttpClient {
 public:
  base::Result<int> Get(const base::Context& ctx, const std::string& url, const GetLimits& limits,
                        const BodySink& sink) override {
    if (!connect::internal::GlobalInit()) {
      return Fail("libcurl initialisation failed");
    }
    // Declared before the handles, which may write into it until they are cleaned up.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    MultiHandle multi(curl_multi_init());
    EasyHandle easy(curl_easy_init());
    if (!multi || !easy) {
      return Fail("libcurl handle creation failed");
    }
    Transfer transfer{easy.get(), &sink, limits.maxBytes};
    Configure(easy.get(), url, limits, transfer, errorBuffer);
    std::optional<CURLcode> result;
    {
      Attachment attached(multi.get(), easy.get());
      result = Drive(ctx, multi.get());
    }
    if (!result) {
      auto why = ctx.Err().value_or(base::Error::Of(base::kErrCanceled));
      return Fail(base::Error::WrapMessage(fmt::format("get {:?}: {}", url, why.Message()), why));
    }
    if (transfer.status == 0) {
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
    }
    if (transfer.status != 0 && transfer.status != 200) {
      return static_cast<int>(transfer.status);
    }
    if (transfer.sinkError) {
      return Fail(std::move(*transfer.sinkError));
    }
    if (transfer.tooLarge || *result == CURLE_FILESIZE_EXCEEDED) {
      return Fail(Errorf("get {:?}: response larger than {} bytes", url, limits.maxBytes));
    }
    if (*result != CURLE_OK) {
      const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(*result);
      return Fail(Errorf("get {:?}: {}", url, detail));
    }
    return static_cast<int>(transfer.status);
  }
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient() {
  return std::make_shared<CurlHttpClient>();
}

}  // namespace stintra::updater
