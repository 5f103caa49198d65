#pragma once

// The state of one HTTP/2 request shared between its caller and the I/O thread. The caller's
// thread and the I/O thread share the members under mu (marked below); the I/O thread alone
// touches those marked as its own; the rest is fixed before the call is submitted.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connect/client.h"
#include "connect/end_stream.h"
#include "connect/envelope.h"

namespace stintra::connect::internal {

struct Call {
  enum class Kind { kUnary, kClientStream, kConnectOnly };

  // Storage a request queue keeps for the next messages once a burst has gone out: a few
  // ticks of an ordinary stream. Below the allocator's threshold for mapping blocks of their
  // own, so a kept queue never holds pages of a burst.
  static constexpr std::size_t kKeptQueueCapacity = std::size_t{64} << 10;

  Call(Kind k, base::Context c, std::string u, std::size_t maxResponse)
      : kind(k),
        ctx(std::move(c)),
        url(std::move(u)),
        reader(maxResponse),
        maxResponseBytes(maxResponse) {}

  const Kind kind;
  const base::Context ctx;
  const std::string url;
  Headers headers;        // frozen once the call is submitted
  std::string unaryBody;  // kUnary, and a client stream sent whole

  std::mutex mu;
  std::condition_variable_any changed;
  // -- guarded by mu ------------------------------------------------------------------------
  std::string queued;  // request bytes not yet handed to libcurl
  std::size_t queuedOffset = 0;
  std::uint64_t takenBytes = 0;  // request bytes ever handed to libcurl
  bool halfClosed = false;       // no more request bytes will be queued
  bool readPaused = false;       // the read callback paused the upload
  bool resumePosted = false;     // a resume command is on its way to the I/O thread
  bool submitted = false;
  bool done = false;  // the I/O thread is finished with the call
  std::optional<EndStream> endStream;
  std::optional<base::Error> failure;  // transport, protocol or cancellation
  bool peerClosed = false;             // the server closed or reset the HTTP/2 stream
  long httpStatus = 0;
  Metadata responseHeaders;
  std::vector<std::string> messages;  // decoded response messages (client streams)
  std::string responseBody;           // unary
  // -----------------------------------------------------------------------------------------

  // I/O thread only.
  void* easy = nullptr;  // the libcurl transfer while the I/O thread runs it
  EnvelopeReader reader;
  const std::size_t maxResponseBytes;
  bool responseCompressed = false;  // the server's Connect-Content-Encoding is gzip
  bool headersChecked = false;

  // Set by the submitting thread; resets the call when its context is cancelled.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  std::size_t QueuedLocked() const { return queued.size() - queuedOffset; }

  // Adds `bytes` after those not yet handed to libcurl. The part libcurl already took is dropped
  // first once it is at least as long as the rest: a queue that never drains completely (a
  // server that keeps the stream a little behind) must not keep every byte ever sent.
  void QueueLocked(std::string_view bytes) {
    if (queuedOffset > 0 && queuedOffset >= QueuedLocked()) DropTakenLocked(bytes.size());
    queued.append(bytes);
  }

  // Hands up to `room` queued bytes, oldest first, to `out`; returns how many.
  std::size_t TakeLocked(char* out, std::size_t room) {
    const std::size_t n = std::min(room, QueuedLocked());
    std::memcpy(out, queued.data() + queuedOffset, n);
    queuedOffset += n;
    takenBytes += n;
    if (queuedOffset == queued.size()) DropTakenLocked(0);
    return n;
  }

  // Drops the bytes libcurl took. Storage that grew through a burst (a backlog after an outage)
  // is given back once what is left, with the `incoming` bytes about to be added, is small; an
  // ordinary queue keeps its storage for the next messages.
  void DropTakenLocked(std::size_t incoming) {
    if (queued.capacity() > kKeptQueueCapacity &&
        QueuedLocked() + incoming <= kKeptQueueCapacity / 2) {
      std::string(queued, queuedOffset).swap(queued);
    } else {
      queued.erase(0, queuedOffset);
    }
    queuedOffset = 0;
  }

  // True when the call can take no more request bytes.
  bool EndedLocked() const { return done || endStream.has_value(); }
};

}  // namespace stintra::connect::internal
