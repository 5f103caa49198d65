#pragma once

// The lap frame stream. Each batch of laps travels on a stream of its own that is closed right
// after it, so the service's clean answer confirms that batch; laps are rare and streams cheap.
// A batch's stream lives at most `confirmLimit`: a service that takes the laps and never answers
// ends it with a deadline error, and the laps go out again, instead of holding them for ever.

#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "ingest/stream_client.h"
#include "stintra/ingest/v1/session.pb.h"

namespace stintra::ingest {

// Lap frames are shared between the queue, the batch being sent and the lap frame emitter.
using LapFrameRef = std::shared_ptr<const ::stintra::ingest::v1::LapFrame>;

class LapFrameClient : public StreamClient {
 public:
  LapFrameClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                 std::string apiKey, base::Clock& clock, base::Duration confirmLimit);

  // One LapFrameBatch holding `frames`, in order, on a stream of its own; nothing for an empty
  // list.
  base::Status Send(std::span<const LapFrameRef> frames);

  // Half-closes the stream and waits for the service's answer: success confirms every frame
  // sent on it.
  base::Status Confirm();

 private:
  base::Clock& clock_;
  const base::Duration confirmLimit_;
};

}  // namespace stintra::ingest
