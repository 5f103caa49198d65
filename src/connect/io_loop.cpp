#include "connect/io_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/wait_group.h"
#include "connect/code.h"
#include "connect/curl_handles.h"
#include "connect/gzip.h"
#include "connect/peer_verifier.h"
#include "connect/send_stall.h"
#include "connect/spin_guard.h"

namespace stintra::connect::internal {
namespace {

// The longest the thread sleeps without a reason: a safety net, never a behaviour.
constexpr long kMaxPollMs = 1000;
// A poll that returned sooner did not wait (see SpinGuard), and how long a spinning loop waits
// for a command before it turns again: at most one stream window (64 KiB) every 5 ms, far more
// than any stream sends.
constexpr auto kPollWaited = std::chrono::milliseconds(1);
constexpr auto kSpinBackOff = std::chrono::milliseconds(5);

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

const std::string* FindHeader(const Metadata& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

base::Error ClosedError() {
  return NewError(Code::kUnavailable, "connect: client closed");
}

base::Error StalledError(base::Duration limit) {
  return NewError(Code::kUnavailable,
                  fmt::format("connection stalled: no request bytes taken for {}",
                              base::FormatDuration(limit)));
}

base::Error TransportError(CURLcode rc, const char* errbuf, const PeerVerifier& verifier) {
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_PEER_FAILED_VERIFICATION && !verifier.LastFailure().empty()) {
    detail = verifier.LastFailure();
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return NewError(Code::kUnavailable, std::move(detail));
    default:
      return NewError(Code::kUnknown, std::move(detail));
  }
}

}  // namespace

base::Error ContextError(const base::Context& ctx) {
  if (auto err = ctx.Err(); err && err->Is(base::kErrDeadlineExceeded)) {
    return NewError(Code::kDeadlineExceeded, err->Message());
  }
  return NewError(Code::kCanceled, std::string(base::kErrCanceled.text));
}

namespace {

// How a call's connection socket is set up (see SetUpSocket).
struct SocketSetup {
  unsigned userTimeoutMs = 0;  // TCP_USER_TIMEOUT; zero leaves the kernel's
  bool cork = false;           // a call sent whole
  // The corked socket, held back until the whole body is written.
  curl_socket_t corked = CURL_SOCKET_BAD;
};

}  // namespace

struct IoLoop::Command {
  enum class Kind { kSubmit, kResume, kAbort } kind;
  std::shared_ptr<Call> call;
  std::optional<base::Error> why;
};

// The I/O thread's state: the multi handle and the calls it runs. Touched by the I/O thread
// only (and by Start before the thread exists).
struct IoLoop::Impl {
  struct Active {
    explicit Active(const ClientOptions& options)
        : verifier(options.peer_check), stall(options.send_stall_limit) {}
    std::shared_ptr<Call> call;
    EasyHandle easy;
    HeaderList headerList;
    // Each connection judges its own handshake, so a failure's text belongs to its call alone.
    PeerVerifier verifier;
    SocketSetup socketSetup;
    SendStallWatch stall;
    char errbuf[CURL_ERROR_SIZE] = {};
  };

  explicit Impl(const ClientOptions& o)
      : options(o), clock(o.clock != nullptr ? *o.clock : base::SystemClock()) {}

  // Steps of one turn of the loop.
  void Execute(std::vector<Command>& commands);
  void Submit(const std::shared_ptr<Call>& call);
  void Resume(Call& call);
  void Abort(Call& call, base::Error why);
  void CollectFinished();
  void UncorkSentBodies();
  // Ends calls that are over (an end-of-stream message arrived, a deadline passed); the poll
  // timeout the remaining deadlines allow, or nothing when a call was ended.
  std::optional<long> SweepEnded();
  void Poll(long timeoutMs);
  // A count of everything the loop has moved: request bytes handed to libcurl, calls started
  // and calls ended. It changes on every turn that did something.
  std::uint64_t Moved() const;
  void EndAll();

  void Configure(CURL* h, Active& a, bool wholeBody);
  void Remove(CURL* easy, std::optional<base::Error> failure);

  const ClientOptions& options;
  base::Clock& clock;
  MultiHandle multi;
  std::unordered_map<CURL*, std::unique_ptr<Active>> active;
  std::uint64_t removedCalls = 0;  // calls taken off the multi handle
};

namespace {

// Marks `call` finished with `failure` (kept only when the call has no better outcome) and
// wakes its waiters.
void FinishCall(Call& call, std::optional<base::Error> failure) {
  {
    std::lock_guard lock(call.mu);
    if (call.done) return;
    if (failure && !call.failure && !call.endStream) call.failure = std::move(failure);
    call.done = true;
  }
  call.changed.notify_all();
}

void FailLocked(Call& call, base::Error e) {
  if (!call.failure) call.failure = std::move(e);
}

// -- libcurl callbacks (I/O thread) -----------------------------------------------------------

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto& call = *static_cast<Call*>(userdata);
  const size_t room = size * nitems;
  size_t n = 0;
  {
    std::lock_guard lock(call.mu);
    const size_t queued = call.QueuedLocked();
    if (queued == 0) {
      if (call.halfClosed) return 0;
      call.readPaused = true;
      return CURL_READFUNC_PAUSE;
    }
    n = call.TakeLocked(buffer, room);
  }
  call.changed.notify_all();  // a Send may be waiting for room
  return n;
}

// A stream whose caller half-closed before it started is sent as one body of known length:
// libcurl then finishes the upload at once instead of pulling it through ReadBody.
bool TakeWholeBody(Call& call) {
  std::lock_guard lock(call.mu);
  if (!call.halfClosed || call.queuedOffset != 0) return false;
  call.unaryBody = std::move(call.queued);
  call.queued.clear();
  return true;
}

// Inspects the response headers once they are complete; false aborts the transfer.
bool CheckResponseHeaders(Call& call) {
  std::lock_guard lock(call.mu);
  if (call.kind != Call::Kind::kClientStream || call.httpStatus != 200) return true;
  const std::string* type = FindHeader(call.responseHeaders, "content-type");
  if (type == nullptr || !type->starts_with("application/connect+proto")) {
    FailLocked(call, NewError(Code::kInternal,
                              fmt::format("protocol error: unexpected content-type \"{}\"",
                                          type != nullptr ? *type : "")));
    return false;
  }
  if (const std::string* enc = FindHeader(call.responseHeaders, "connect-content-encoding")) {
    if (*enc == "gzip") {
      call.responseCompressed = true;
    } else if (*enc != "identity") {
      FailLocked(call, NewError(Code::kInternal,
                                fmt::format("protocol error: unsupported encoding \"{}\"", *enc)));
      return false;
    }
  }
  return true;
}

size_t ReadHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto& call = *static_cast<Call*>(userdata);
  const size_t n = size * nitems;
  const std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    std::lock_guard lock(call.mu);
    if (!line.starts_with("HTTP/2")) {
      FailLocked(call, NewError(Code::kUnavailable, "server did not speak HTTP/2"));
      return 0;
    }
    call.httpStatus = std::strtol(std::string(line.substr(7, 3)).c_str(), nullptr, 10);
    call.responseHeaders.clear();
    call.headersChecked = false;
    return n;
  }
  if (Trim(line).empty()) {
    if (!call.headersChecked) {
      call.headersChecked = true;
      if (!CheckResponseHeaders(call)) return 0;
    }
    return n;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::lock_guard lock(call.mu);
    call.responseHeaders.emplace_back(Lower(Trim(line.substr(0, colon))),
                                      std::string(Trim(line.substr(colon + 1))));
  }
  return n;
}

// Decodes the envelopes that have arrived; false on a protocol violation.
bool TakeEnvelopes(Call& call) {
  while (call.reader.Ready()) {
    Envelope e = call.reader.Next();
    std::string payload;
    if ((e.flags & kFlagCompressed) != 0) {
      if (!call.responseCompressed) {
        std::lock_guard lock(call.mu);
        FailLocked(call, NewError(Code::kInternal,
                                  "protocol error: compressed message without an encoding"));
        return false;
      }
      auto inflated = GzipDecompress(e.data, call.maxResponseBytes);
      if (!inflated) {
        std::lock_guard lock(call.mu);
        FailLocked(call, NewError(Code::kInternal, inflated.error().Message()));
        return false;
      }
      payload = std::move(*inflated);
    } else {
      payload = std::move(e.data);
    }
    std::lock_guard lock(call.mu);
    if (call.endStream) {
      FailLocked(call, NewError(Code::kInternal, "protocol error: data after end of stream"));
      return false;
    }
    if ((e.flags & kFlagEndStream) != 0) {
      auto parsed = ParseEndStream(payload);
      if (!parsed) {
        FailLocked(call, std::move(parsed.error()));
        return false;
      }
      call.endStream = std::move(*parsed);
    } else {
      if (!call.messages.empty()) {
        FailLocked(
            call, NewError(Code::kUnimplemented, "protocol error: more than one response message"));
        return false;
      }
      call.messages.push_back(std::move(payload));
    }
  }
  return true;
}

size_t ReadBodyResponse(char* data, size_t size, size_t nmemb, void* userdata) {
  auto& call = *static_cast<Call*>(userdata);
  const size_t n = size * nmemb;
  bool streaming = false;
  {
    std::lock_guard lock(call.mu);
    streaming = call.kind == Call::Kind::kClientStream && call.httpStatus == 200;
    if (!streaming) {
      if (call.responseBody.size() + n > call.maxResponseBytes) {
        FailLocked(call, NewError(Code::kResourceExhausted, "response body too large"));
        return 0;
      }
      call.responseBody.append(data, n);
      return n;
    }
  }
  if (auto st = call.reader.Feed(std::string_view(data, n)); !st) {
    std::lock_guard lock(call.mu);
    FailLocked(call, NewError(Code::kResourceExhausted, st.error().Message()));
    return 0;
  }
  if (!TakeEnvelopes(call)) return 0;
  return n;
}

// One HTTP/2 stream per connection, and one connection per call. libcurl 7.88 (Debian 12) mixes
// up the request bodies of paused uploads that share a connection (every call here is a paused
// upload most of its life), does not reset the HTTP/2 stream of a transfer removed before its
// end, and fails new streams on a connection a finished call leaves behind. A closed connection
// ends its stream for sure; calls are long-lived, so the extra handshakes are rare.
void ConfigureMulti(CURLM* multi) {
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
}

HeaderList BuildHeaderList(const Headers& headers) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [k, v] : headers) {
    if (v.empty() || k.find_first_of(":\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      continue;  // never let a value split into further header lines
    }
    std::string line = k;
    line.append(": ").append(v);
    append(line);
  }
  // Remove what libcurl would add on its own.
  append("Expect:");
  append("Accept:");
  return HeaderList(list);
}

// A call sent whole goes out as a HEADERS and a DATA frame that libcurl writes in two steps of
// the loop. A server that answers from the headers alone (a refused key) may answer and reset the
// stream in between when this thread is slow to get the processor back; libcurl 7.88 then fails
// the upload and drops the answer it has already read. Corking the socket until the body is
// written too makes both frames leave together, so the server always sees the whole request
// before it answers.
//
// Every connection also bounds how long data may stay unacknowledged: a network that went away
// without a word then fails the call in that time instead of the kernel's quarter of an hour.
int SetUpSocket(void* data, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto& setup = *static_cast<SocketSetup*>(data);
  if (setup.userTimeoutMs > 0) {
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &setup.userTimeoutMs,
                       sizeof setup.userTimeoutMs);
  }
  const int on = 1;
  if (setup.cork && ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) {
    setup.corked = socket;
  }
  return CURL_SOCKOPT_OK;
}

void Uncork(curl_socket_t socket) {
  const int off = 0;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

}  // namespace

bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

IoLoop::IoLoop(ClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

base::Result<std::shared_ptr<IoLoop>> IoLoop::Start(ClientOptions options) {
  if (!GlobalInit()) return base::Fail("connect: libcurl initialisation failed");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_HTTP2) == 0) {
    return base::Fail("connect: libcurl was built without HTTP/2");
  }
  std::shared_ptr<IoLoop> loop(new IoLoop(std::move(options)));
  loop->impl_->multi.reset(curl_multi_init());
  if (!loop->impl_->multi) return base::Fail("connect: curl_multi_init failed");
  ConfigureMulti(loop->impl_->multi.get());
  loop->thread_ =
      std::thread([raw = loop.get()] { base::RunThreadBody("connect io", [raw] { raw->Run(); }); });
  return loop;
}

IoLoop::~IoLoop() {
  Shutdown();
}

void IoLoop::Post(Command command) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (command.call) FinishCall(*command.call, ClosedError());
      return;
    }
    commands_.push_back(std::move(command));
    curl_multi_wakeup(impl_->multi.get());
  }
  posted_.notify_one();
}

void IoLoop::BackOff() {
  std::unique_lock lock(mu_);
  posted_.wait_for(lock, kSpinBackOff, [this] { return stopping_ || !commands_.empty(); });
}

void IoLoop::Submit(const std::shared_ptr<Call>& call) {
  // Cancelling the call's context resets it; the callback holds no strong reference.
  std::weak_ptr<Call> weak_call = call;
  std::weak_ptr<IoLoop> weak_loop = weak_from_this();
  call->onCancel.emplace(call->ctx.StopToken(), std::function<void()>([weak_loop, weak_call] {
                           auto loop = weak_loop.lock();
                           auto c = weak_call.lock();
                           if (loop && c) loop->Abort(c, ContextError(c->ctx));
                         }));
  Post(Command{Command::Kind::kSubmit, call, std::nullopt});
}

void IoLoop::Resume(const std::shared_ptr<Call>& call) {
  Post(Command{Command::Kind::kResume, call, std::nullopt});
}

void IoLoop::Abort(const std::shared_ptr<Call>& call, base::Error why) {
  Post(Command{Command::Kind::kAbort, call, std::move(why)});
}

void IoLoop::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    curl_multi_wakeup(impl_->multi.get());
  }
  posted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void IoLoop::Run() {
  Impl& io = *impl_;
  SpinGuard spin;
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    io.Execute(commands);
    int running = 0;
    curl_multi_perform(io.multi.get(), &running);
    io.CollectFinished();
    io.UncorkSentBodies();
    const std::optional<long> timeoutMs = io.SweepEnded();
    if (!timeoutMs) continue;
    // Real time, whatever clock the calls' deadlines follow: this is about the CPU.
    const auto pollStart = std::chrono::steady_clock::now();
    io.Poll(*timeoutMs);
    const bool waited = std::chrono::steady_clock::now() - pollStart >= kPollWaited;
    if (spin.Turn(waited || !commands.empty(), io.Moved())) BackOff();
  }

  // Shutting down: end every call; later posts fail at once (stopping_ is set).
  io.EndAll();
  std::vector<Command> commands;
  {
    std::lock_guard lock(mu_);
    commands.swap(commands_);
  }
  for (auto& c : commands) {
    if (c.call) FinishCall(*c.call, ClosedError());
  }
}

void IoLoop::Impl::Execute(std::vector<Command>& commands) {
  for (auto& c : commands) {
    switch (c.kind) {
      case Command::Kind::kSubmit:
        Submit(c.call);
        break;
      case Command::Kind::kResume:
        Resume(*c.call);
        break;
      case Command::Kind::kAbort:
        Abort(*c.call, std::move(*c.why));
        break;
    }
  }
}

void IoLoop::Impl::Submit(const std::shared_ptr<Call>& call) {
  if (call->ctx.Done()) {
    FinishCall(*call, ContextError(call->ctx));
    return;
  }
  auto a = std::make_unique<Active>(options);
  a->call = call;
  a->easy.reset(curl_easy_init());
  if (!a->easy) {
    FinishCall(*call, NewError(Code::kInternal, "curl_easy_init failed"));
    return;
  }
  CURL* h = a->easy.get();
  const bool wholeBody = call->kind == Call::Kind::kUnary ||
                         (call->kind == Call::Kind::kClientStream && TakeWholeBody(*call));
  Configure(h, *a, wholeBody);
  {
    std::lock_guard lock(call->mu);
    if (call->done) return;  // aborted before it got here
  }
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    FinishCall(*call, NewError(Code::kInternal, "curl_multi_add_handle failed"));
    return;
  }
  call->easy = h;
  active.emplace(h, std::move(a));
}

void IoLoop::Impl::Configure(CURL* h, Active& a, bool wholeBody) {
  Call& call = *a.call;
  a.headerList = BuildHeaderList(call.headers);
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, a.headerList.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, a.errbuf);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // A connection that goes quiet (a lap stream waiting for its answer) is probed, so that a peer
  // that vanished is noticed in about a minute rather than never.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.cleartext ? "http" : "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ReadBodyResponse);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  if (call.kind == Call::Kind::kConnectOnly) {
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  }
  const auto stallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.send_stall_limit).count();
  a.socketSetup.userTimeoutMs = static_cast<unsigned>(std::max<std::int64_t>(stallMs, 0));
  a.socketSetup.cork = wholeBody;
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &SetUpSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &a.socketSetup);
  if (wholeBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.unaryBody.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(call.unaryBody.size()));
  } else if (call.kind == Call::Kind::kClientStream) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &call);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  }
  if (!options.cleartext) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Every connection runs a full handshake, so the peer check sees every chain.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &PeerVerifier::ConfigureContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &a.verifier);
  }
}

void IoLoop::Impl::Resume(Call& call) {
  auto* easy = static_cast<CURL*>(call.easy);
  if (easy == nullptr) return;
  {
    std::lock_guard lock(call.mu);
    call.readPaused = false;
    call.resumePosted = false;
  }
  curl_easy_pause(easy, CURLPAUSE_CONT);
}

void IoLoop::Impl::Abort(Call& call, base::Error why) {
  if (call.easy != nullptr) {
    Remove(static_cast<CURL*>(call.easy), std::move(why));
  } else {
    FinishCall(call, std::move(why));
  }
}

void IoLoop::Impl::Remove(CURL* easy, std::optional<base::Error> failure) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  ++removedCalls;
  curl_multi_remove_handle(multi.get(), easy);
  std::unique_ptr<Active> a = std::move(it->second);
  active.erase(it);
  a->call->easy = nullptr;
  FinishCall(*a->call, std::move(failure));
}

void IoLoop::Impl::CollectFinished() {
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    auto it = active.find(easy);
    if (it == active.end()) continue;
    std::optional<base::Error> failure;
    if (rc != CURLE_OK) failure = TransportError(rc, it->second->errbuf, it->second->verifier);
    if (rc == CURLE_HTTP2_STREAM) {
      // The server closed or reset the stream. libcurl 7.88 may have read the server's answer
      // along with the close and still fail the upload it was resuming without handing that
      // answer over; the call is over either way.
      failure =
          NewError(Code::kUnavailable, "stream closed by the server; its answer was not received");
      std::lock_guard lock(it->second->call->mu);
      it->second->call->peerClosed = true;
    }
    Remove(easy, std::move(failure));
  }
}

void IoLoop::Impl::UncorkSentBodies() {
  for (auto& [easy, a] : active) {
    curl_socket_t& corked = a->socketSetup.corked;
    if (corked == CURL_SOCKET_BAD) continue;
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (sent < static_cast<curl_off_t>(a->call->unaryBody.size())) continue;
    Uncork(corked);
    corked = CURL_SOCKET_BAD;
  }
}

std::optional<long> IoLoop::Impl::SweepEnded() {
  // A call whose end-of-stream message has arrived is over, even while libcurl still holds a
  // paused upload for it (it would later report the server's stream reset as an error).
  // Deadlines and the send stall limit are enforced here too.
  long timeoutMs = kMaxPollMs;
  auto wakeBy = [&timeoutMs](base::Duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeoutMs = std::min<long>(timeoutMs, static_cast<long>(ms));
  };
  const base::Instant now = clock.Monotonic();
  std::vector<std::pair<CURL*, std::optional<base::Error>>> ended;
  for (auto& [easy, a] : active) {
    Call& call = *a->call;
    bool answered = false;
    std::optional<base::Instant> stalledAt;
    {
      std::lock_guard lock(call.mu);
      answered = call.endStream.has_value();
      stalledAt = a->stall.Observe(now, call.QueuedLocked(), call.takenBytes);
    }
    if (answered) {
      ended.emplace_back(easy, std::nullopt);
      continue;
    }
    if (stalledAt) {
      if (*stalledAt <= now) {
        ended.emplace_back(easy, StalledError(options.send_stall_limit));
        continue;
      }
      wakeBy(*stalledAt - now);
    }
    if (auto timeLeft = call.ctx.TimeLeft()) {
      if (*timeLeft <= base::Duration::zero()) {
        ended.emplace_back(easy, ContextError(call.ctx));
        continue;
      }
      wakeBy(*timeLeft);
    }
  }
  for (auto& [easy, why] : ended) {
    Remove(easy, std::move(why));
  }
  if (!ended.empty()) return std::nullopt;
  return timeoutMs;
}

void IoLoop::Impl::Poll(long timeoutMs) {
  long curlTimeout = -1;
  curl_multi_timeout(multi.get(), &curlTimeout);
  if (curlTimeout >= 0) timeoutMs = std::min(timeoutMs, curlTimeout);
  curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(timeoutMs), nullptr);
}

std::uint64_t IoLoop::Impl::Moved() const {
  std::uint64_t moved = removedCalls + active.size();
  for (const auto& [easy, a] : active) {
    std::lock_guard lock(a->call->mu);
    moved += a->call->takenBytes;
  }
  return moved;
}

void IoLoop::Impl::EndAll() {
  std::vector<CURL*> easies;
  easies.reserve(active.size());
  for (auto& [easy, a] : active) {
    easies.push_back(easy);
  }
  for (CURL* easy : easies) {
    Remove(easy, ClosedError());
  }
}

}  // namespace stintra::connect::internal
