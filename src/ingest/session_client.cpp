#include "ingest/session_client.h"

#include "convert/convert.h"
#include "ingest/session_delta.h"

namespace stintra::ingest {

namespace ingestv1 = ::stintra::ingest::v1;

SessionClient::SessionClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                             std::string apiKey)
    : StreamClient(std::move(http), baseURL, kSessionUpdatesPath, std::move(apiKey)) {}

bool SessionClient::BuildDeltaBatch(const std::vector<model::Session>& sessions, bool forceSnapshot,
                                    ingestv1::SessionUpdateBatch* out) {
  out->Clear();
  const bool forceAll = forceSnapshot || firstSend;
  firstSend = false;
  for (const auto& s : sessions) {
    ingestv1::Session msg = convert::ToIngestSession(s);
    auto prev = lastSent.find(s.ServerName);
    const ingestv1::Session* prevMsg = prev == lastSent.end() ? nullptr : &prev->second;
    if (forceAll || internal::shouldForceSessionSnapshot(prevMsg, &msg)) {
      auto* update = out->add_updates();
      update->set_server_name(s.ServerName);
      *update->mutable_snapshot() = msg;
    } else if (auto delta = internal::computeSessionDelta(*prevMsg, msg)) {
      auto* update = out->add_updates();
      update->set_server_name(s.ServerName);
      *update->mutable_delta() = std::move(*delta);
    }
    lastSent[s.ServerName] = std::move(msg);
  }
  return out->updates_size() > 0;
}

base::Status SessionClient::SendWithDelta(const std::vector<model::Session>& sessions,
                                          bool forceSnapshot) {
  if (!HasStream()) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  ingestv1::SessionUpdateBatch batch;
  if (!BuildDeltaBatch(sessions, forceSnapshot, &batch)) return {};
  return SendMessage(batch);
}

base::Status SessionClient::Send(const std::vector<model::Session>& sessions) {
  if (!HasStream()) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  if (sessions.empty()) return {};
  ingestv1::SessionUpdateBatch batch;
  for (const auto& s : sessions) {
    auto* update = batch.add_updates();
    update->set_server_name(s.ServerName);
    convert::ToIngestSession(s, update->mutable_snapshot());
  }
  return SendMessage(batch);
}

}  // namespace stintra::ingest
