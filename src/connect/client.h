#pragma once

// A Connect protocol client over HTTP/2: client-streaming and unary calls.
//
// One Client owns one I/O thread that drives every call of the client through libcurl's multi
// interface. Each call runs on an HTTP/2 connection of its own that closes with the call (the
// libcurl of Debian 12 cannot be trusted with several streaming uploads on one connection).
// Callers never touch the network: Send hands an envelope to the I/O thread and returns, and
// CloseAndReceive / CallUnary wait for the I/O thread's outcome.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/code.h"        // IWYU pragma: export
#include "connect/end_stream.h"  // IWYU pragma: export

namespace stintra::connect {

namespace internal {
class IoLoop;
struct Call;
}  // namespace internal

// Request header pairs, sent in order. Empty values are not sent.
using Headers = Metadata;

// Runs on every TLS handshake after the system's certificate verification has passed, with the
// certificates the server presented (DER, in the order presented, leaf first). An error fails
// the handshake, and its text becomes the call's error message.
using PeerChainCheck = std::function<base::Status(const std::vector<std::string>& der_chain)>;

struct ClientOptions {
  // Cleartext HTTP/2 with prior knowledge (no upgrade, no HTTP/1.1). Otherwise TLS 1.3 or newer
  // with the system's certificate verification.
  bool cleartext = false;
  // PEM trust anchors used instead of the system's store (private deployments, tests).
  std::string ca_file;
  PeerChainCheck peer_check;
  std::string user_agent = "stintra-connect/1";
  // Bytes a stream may have queued for the I/O thread; Send waits while a new message would
  // pass it (a single larger message is still accepted into an empty queue).
  std::size_t max_queued_send_bytes = std::size_t{4} << 20;
  // Largest response message (compressed or not) accepted from a server.
  std::size_t max_response_bytes = std::size_t{16} << 20;
  // A client stream whose queued request bytes its connection takes none of for this long is
  // ended as unavailable, so that its caller reconnects: the server stopped reading, or the
  // network went away without closing the connection. Every connection also gives up on data
  // the peer has not acknowledged for this long. Zero turns both off.
  base::Duration send_stall_limit = std::chrono::seconds(20);
  // The clock that times the stall limit; the system's clock when null (tests pass a manual one).
  base::Clock* clock = nullptr;
};

// The sending half of a client-streaming call. Not thread-safe: one user at a time.
class ClientStream {
 public:
  ~ClientStream();  // resets the call if it is still open
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // The request headers; changes after the first Send have no effect.
  Headers& RequestHeader();

  // Queues one message (gzip-compressed, one envelope). The first Send starts the request.
  // Fails with kErrEndOfStream once the server has ended the call (CloseAndReceive tells why),
  // or with the transport's or the context's error.
  base::Status Send(std::string_view message);

  // Send for the call's last message, half-closing with it. A call that starts here goes out as
  // one whole request of known length: a server that answers before reading it (a refused key)
  // and resets the stream then finds the upload already done, and its answer is not lost.
  base::Status SendLast(std::string_view message);

  // Half-closes (starting the request if nothing was sent) and waits for the outcome: the
  // server's response message, or the error of its end-of-stream message, of the transport or
  // of the stream's context.
  base::Result<std::string> CloseAndReceive();

  // Trailing metadata of the end-of-stream message, once CloseAndReceive has returned.
  const Metadata& ResponseTrailer() const;

 private:
  friend class Client;
  ClientStream(std::shared_ptr<internal::IoLoop> loop, std::shared_ptr<internal::Call> call);
  base::Status Queue(std::string_view message, bool last);

  std::shared_ptr<internal::IoLoop> loop_;
  std::shared_ptr<internal::Call> call_;
  std::string envelope_;  // the message being queued, reused
};

struct UnaryRequest {
  std::string url;
  std::string content_type = "application/proto";  // or "application/json"
  std::string body;
  Headers headers;
};

struct UnaryResponse {
  std::string body;
  Metadata headers;
  Metadata trailers;  // the "trailer-" headers, prefix removed
};

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();  // ends every open call of this client with an error
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A client stream to `url` (base URL and procedure path) living in `ctx`: cancelling it resets
  // the call. No traffic until the first Send.
  std::unique_ptr<ClientStream> NewClientStream(const base::Context& ctx, std::string url);

  // One unary call; the context's deadline, if any, bounds it and is sent as
  // "Connect-Timeout-Ms".
  base::Result<UnaryResponse> CallUnary(const base::Context& ctx, UnaryRequest request);

  // Opens a connection to the host of `url` (TCP, and for TLS the handshake with every check)
  // within `limit`, then closes it: whether calls could reach the server.
  base::Status Dial(const base::Context& ctx, std::string url, base::Duration limit);

  // Closes the connections no call is using. Connections close with their call, so there are
  // none; kept for callers written against pooling clients.
  void CloseIdleConnections();

 private:
  explicit Client(std::shared_ptr<internal::IoLoop> loop);
  std::shared_ptr<internal::IoLoop> loop_;
};

}  // namespace stintra::connect
