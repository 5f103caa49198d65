#include "connect/call.h"
#include "connect/client.h"
#include "connect/envelope.h"
#include "connect/gzip.h"
#include "connect/io_loop.h"
#include "connect/redact.h"

namespace stintra::connect {

using internal::Call;

namespace {

// Why a call that takes no more messages stopped: the server ended it (read the outcome with
// CloseAndReceive), or the transport or the context failed it.
base::Error EndedErrorLocked(const Call& call) {
  const bool server_answered = call.endStream.has_value() || call.peerClosed ||
                               (call.httpStatus != 0 && call.httpStatus != 200) || !call.failure;
  if (server_answered) return base::Error::Of(kErrEndOfStream);
  return *call.failure;
}

base::Result<std::string> OutcomeLocked(Call& call) {
  if (call.endStream) {
    if (call.endStream->error) {
      return base::Fail(internal::RedactCredentials(*call.endStream->error, call.headers));
    }
    if (call.failure) return base::Fail(*call.failure);
    if (call.messages.size() != 1) {
      return base::Fail(NewError(Code::kUnimplemented, "protocol error: missing response message"));
    }
    return call.messages.front();
  }
  if (call.httpStatus != 0 && call.httpStatus != 200) {
    return base::Fail(NewError(CodeFromHttpStatus(call.httpStatus),
                               fmt::format("HTTP status {}", call.httpStatus)));
  }
  if (call.failure) return base::Fail(*call.failure);
  return base::Fail(NewError(Code::kInternal, "protocol error: missing end-of-stream message"));
}

}  // namespace

ClientStream::ClientStream(std::shared_ptr<internal::IoLoop> loop, std::shared_ptr<Call> call)
    : loop_(std::move(loop)), call_(std::move(call)) {}

ClientStream::~ClientStream() {
  bool open = false;
  {
    std::lock_guard lock(call_->mu);
    open = call_->submitted && !call_->done;
  }
  if (open) loop_->Abort(call_, NewError(Code::kCanceled, "stream abandoned"));
}

Headers& ClientStream::RequestHeader() {
  return call_->headers;
}

base::Status ClientStream::Send(std::string_view message) {
  return Queue(message, false);
}

base::Status ClientStream::SendLast(std::string_view message) {
  return Queue(message, true);
}

base::Status ClientStream::Queue(std::string_view message, bool last) {
  std::string& env = envelope_;
  env.assign(kEnvelopeHeaderSize, '\0');
  if (auto st = loop_->Compressors().Compress(message, &env); !st) {
    return base::Fail(NewError(Code::kInternal, st.error().Message()));
  }
  const auto n = static_cast<std::uint32_t>(env.size() - kEnvelopeHeaderSize);
  env[0] = static_cast<char>(kFlagCompressed);
  env[1] = static_cast<char>(n >> 24);
  env[2] = static_cast<char>(n >> 16);
  env[3] = static_cast<char>(n >> 8);
  env[4] = static_cast<char>(n);

  Call& call = *call_;
  if (call.ctx.Done()) return base::Fail(internal::ContextError(call.ctx));
  const std::size_t limit = loop_->Options().max_queued_send_bytes;
  bool start = false;
  bool resume = false;
  {
    std::unique_lock lock(call.mu);
    if (call.halfClosed) return base::Fail(NewError(Code::kFailedPrecondition, "stream closed"));
    // Bounded hand-over: wait only while the I/O thread still holds a full queue.
    call.changed.wait(lock, [&] {
      const std::size_t queued = call.QueuedLocked();
      return call.EndedLocked() || queued == 0 || queued + env.size() <= limit;
    });
    if (call.EndedLocked()) return base::Fail(EndedErrorLocked(call));
    call.QueueLocked(env);
    call.halfClosed = last;
    if (!call.submitted) {
      call.submitted = true;
      start = true;
    } else if (call.readPaused && !call.resumePosted) {
      call.resumePosted = true;
      resume = true;
    }
  }
  if (start) loop_->Submit(call_);
  if (resume) loop_->Resume(call_);
  return {};
}

base::Result<std::string> ClientStream::CloseAndReceive() {
  Call& call = *call_;
  bool start = false;
  bool resume = false;
  {
    std::lock_guard lock(call.mu);
    call.halfClosed = true;
    if (!call.submitted) {
      call.submitted = true;
      start = true;
    } else if (call.readPaused && !call.resumePosted) {
      call.resumePosted = true;
      resume = true;
    }
  }
  if (start) loop_->Submit(call_);
  if (resume) loop_->Resume(call_);

  std::unique_lock lock(call.mu);
  // The I/O thread ends every call: on its outcome, its context's end, or the client's close.
  call.changed.wait(lock, [&] { return call.done; });
  return OutcomeLocked(call);
}

const Metadata& ClientStream::ResponseTrailer() const {
  static const Metadata kNone;
  std::lock_guard lock(call_->mu);
  const auto& end = call_->endStream;
  return end ? end->metadata : kNone;
}

}  // namespace stintra::connect
