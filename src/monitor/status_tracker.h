#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/handler.h"
#include "monitor/instance.h"
#include "monitor/instance_status.h"

namespace stintra::monitor {

using StatusCallback = std::function<void(const std::vector<InstanceStatus>&)>;

// One status record per live instance. Every change that alters a record fires the callbacks
// with a fresh snapshot, on the thread that made the change and with no lock held, so a
// callback may call back into the tracker.
class StatusTracker {
 public:
  // A new record for the instance (replacing one under the same source ID); fires.
  void Add(const Instance& instance);
  // Fires only when a record was there.
  void Remove(std::string_view source_id);
  // Fires once, when the record's telemetry starts.
  void MarkTelemetry(std::string_view source_id);
  // Fires when the server name or the driver count differs from the record's.
  void UpdateSession(std::string_view source_id, std::string_view server_name, int drivers);
  // Drops every record; fires.
  void Clear();

  // Copies of all records, in no fixed order.
  std::vector<InstanceStatus> Snapshot() const;

  // Replaces the primary callback (an empty one clears it).
  void SetOnChange(StatusCallback callback);
  // Adds a further callback, called after the primary one in the order added; empty ones are
  // ignored.
  void AddOnChange(StatusCallback callback);

 private:
  void Fire();

  mutable std::shared_mutex mu_;  // guards everything below
  std::map<std::string, InstanceStatus, std::less<>> statuses_;
  // The connector of each record, asked for its interface when a snapshot is taken (the choice
  // is made when the connector opens, so it is never cached here).
  std::map<std::string, std::weak_ptr<connectors::Connector>, std::less<>> connectors_;
  StatusCallback on_change_;
  std::vector<StatusCallback> on_changes_;
};

// Heads every instance's handler list: keeps the instance's status record up to date.
class StatusHandler final : public DataHandler {
 public:
  StatusHandler(std::shared_ptr<StatusTracker> tracker, std::string source_id);

  void HandleSession(const model::Session& session) override;
  void HandleTelemetry(const model::Telemetry& telemetry) override;
  void HandleTelemetryTick(const model::TelemetryTick& tick) override;

 private:
  const std::shared_ptr<StatusTracker> tracker_;
  const std::string source_id_;
};

}  // namespace stintra::monitor
