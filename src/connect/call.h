#pragma once

// The state of one HTTP/2 request shared between its caller and the I/O thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connect/client.h"
#include "connect/end_stream.h"
#include "connect/envelope.h"

namespace stintra::connect::internal {

struct Call {
  enum class Kind { kUnary, kClientStream, kConnectOnly };

  Call(Kind k, base::Context c, std::string u, std::size_t max_response)
      : kind(k),
        ctx(std::move(c)),
        url(std::move(u)),
        reader(max_response),
        max_response_bytes(max_response) {}

  const Kind kind;
  const base::Context ctx;
  const std::string url;
  Headers headers;         // frozen once the call is submitted
  std::string unary_body;  // kUnary, and a client stream sent whole

  std::mutex mu;
  std::condition_variable_any changed;
  // -- guarded by mu ------------------------------------------------------------------------
  std::string queued;  // request bytes not yet handed to libcurl
  std::size_t queued_offset = 0;
  bool half_closed = false;    // no more request bytes will be queued
  bool read_paused = false;    // the read callback paused the upload
  bool resume_posted = false;  // a resume command is on its way to the I/O thread
  bool submitted = false;
  bool done = false;  // the I/O thread is finished with the call
  std::optional<EndStream> end_stream;
  std::optional<base::Error> failure;  // transport, protocol or cancellation
  bool peer_closed = false;            // the server closed or reset the HTTP/2 stream
  long http_status = 0;
  Metadata response_headers;
  std::vector<std::string> messages;  // decoded response messages (client streams)
  std::string response_body;          // unary
  // -----------------------------------------------------------------------------------------

  // I/O thread only.
  EnvelopeReader reader;
  const std::size_t max_response_bytes;
  bool response_compressed = false;  // the server's Connect-Content-Encoding is gzip
  bool headers_checked = false;

  // Set by the submitting thread; resets the call when its context is cancelled.
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;

  std::size_t QueuedLocked() const { return queued.size() - queued_offset; }
  // True when the call can take no more request bytes.
  bool EndedLocked() const { return done || end_stream.has_value(); }
};

}  // namespace stintra::connect::internal
