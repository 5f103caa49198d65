#include "monitor/status_tracker.h"

#include <mutex>
#include <utility>

namespace stintra::monitor {

void StatusTracker::Add(const Instance& instance) {
  InstanceStatus status{.SourceID = instance.SourceID(),
                        .Game = std::string(GameName(instance.Game)),
                        .ProcessName = instance.ProcessName,
                        .PID = instance.PID};
  {
    std::unique_lock lock(mu_);
    connectors_.insert_or_assign(status.SourceID, instance.Connector);
    std::string key = status.SourceID;
    statuses_.insert_or_assign(std::move(key), std::move(status));
  }
  Fire();
}

void StatusTracker::Remove(std::string_view source_id) {
  {
    std::unique_lock lock(mu_);
    auto it = statuses_.find(source_id);
    if (it == statuses_.end()) return;
    statuses_.erase(it);
    connectors_.erase(std::string(source_id));
  }
  Fire();
}

void StatusTracker::MarkTelemetry(std::string_view source_id) {
  // Called for every telemetry record: the common case (already streaming) only reads.
  {
    std::shared_lock lock(mu_);
    auto it = statuses_.find(source_id);
    if (it == statuses_.end() || it->second.Streaming) return;
  }
  {
    std::unique_lock lock(mu_);
    auto it = statuses_.find(source_id);
    if (it == statuses_.end() || it->second.Streaming) return;
    it->second.Streaming = true;
  }
  Fire();
}

void StatusTracker::UpdateSession(std::string_view source_id, std::string_view server_name,
                                  int drivers) {
  {
    std::unique_lock lock(mu_);
    auto it = statuses_.find(source_id);
    if (it == statuses_.end()) return;
    InstanceStatus& status = it->second;
    if (status.ServerName == server_name && status.Drivers == drivers) return;
    status.ServerName = std::string(server_name);
    status.Drivers = drivers;
  }
  Fire();
}

void StatusTracker::Clear() {
  {
    std::unique_lock lock(mu_);
    statuses_.clear();
    connectors_.clear();
  }
  Fire();
}

std::vector<InstanceStatus> StatusTracker::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<InstanceStatus> out;
  out.reserve(statuses_.size());
  for (const auto& [key, status] : statuses_) {
    out.push_back(status);
    const auto it = connectors_.find(key);
    if (it == connectors_.end()) continue;
    if (const auto connector = it->second.lock()) out.back().Interface = connector->Interface();
  }
  return out;
}

void StatusTracker::SetOnChange(StatusCallback callback) {
  std::unique_lock lock(mu_);
  on_change_ = std::move(callback);
}

void StatusTracker::AddOnChange(StatusCallback callback) {
  if (!callback) return;
  std::unique_lock lock(mu_);
  on_changes_.push_back(std::move(callback));
}

void StatusTracker::Fire() {
  StatusCallback primary;
  std::vector<StatusCallback> further;
  {
    std::shared_lock lock(mu_);
    primary = on_change_;
    further = on_changes_;
  }
  const std::vector<InstanceStatus> snapshot = Snapshot();
  if (primary) primary(snapshot);
  for (const auto& callback : further)
    callback(snapshot);
}

StatusHandler::StatusHandler(std::shared_ptr<StatusTracker> tracker, std::string source_id)
    : tracker_(std::move(tracker)), source_id_(std::move(source_id)) {}

void StatusHandler::HandleSession(const model::Session& session) {
  tracker_->UpdateSession(source_id_, session.ServerName, static_cast<int>(session.Drivers.size()));
}

void StatusHandler::HandleTelemetry(const model::Telemetry&) {
  tracker_->MarkTelemetry(source_id_);
}

void StatusHandler::HandleTelemetryTick(const model::TelemetryTick& tick) {
  if (!tick->empty()) tracker_->MarkTelemetry(source_id_);
}

}  // namespace stintra::monitor
