#pragma once

// The session update stream: full snapshots when the receiver needs them, otherwise only what
// changed beyond a tolerance.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ingest/stream_client.h"
#include "model/model.h"
#include "stintra/ingest/v1/session.pb.h"

namespace stintra::ingest {

class SessionClient : public StreamClient {
 public:
  SessionClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                std::string apiKey);

  // Snapshots or deltas of `sessions` in one batch (nothing is sent when no update results).
  base::Status SendWithDelta(const std::vector<model::Session>& sessions, bool forceSnapshot);
  // Every session as a snapshot in one batch; the delta state is left alone.
  base::Status Send(const std::vector<model::Session>& sessions);

  // The batch SendWithDelta sends, updating the delta state as it does; false when no update
  // results.
  bool BuildDeltaBatch(const std::vector<model::Session>& sessions, bool forceSnapshot,
                       ::stintra::ingest::v1::SessionUpdateBatch* out);

 private:
  std::unordered_map<std::string, ::stintra::ingest::v1::Session> lastSent;
  bool firstSend = true;
};

}  // namespace stintra::ingest
